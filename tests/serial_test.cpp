// A card's own number: its forms and sizes as the simulated card holds them once written, the
// chunks that carry it (sent even where the image is all 0xFF, one or two of them), and the
// layouts and lists that are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "link/Frames.h"
#include "serial/SerialNumber.h"
#include "tools/CardSim.h"
#include "transfer/FlashChunks.h"
#include "transfer/FlashTransfer.h"

namespace {

// Counts the write frames that carry some of the number, sent and acknowledged.
class StampWatch : public TransferObserver {
public:
    StampWatch(std::int64_t from, std::int64_t to) : from_(from), to_(to) {}
    void ChunkSending(std::int32_t address, std::int32_t size) override {
        sent += Carries(address, size);
    }
    void ChunkAcknowledged(std::int32_t address, std::int32_t size) override {
        acknowledged += Carries(address, size);
    }
    int sent = 0, acknowledged = 0;

private:
    bool Carries(std::int64_t address, std::int64_t size) const {
        return from_ < address + size && address < to_;
    }
    std::int64_t from_, to_;
};

}  // namespace

// Each form and size, at the edges of what it holds and where it lies, written to a card whose
// image is all 0xFF around the number: the card holds exactly the number's bytes, and the rest
// of the card is the image.
TEST(SerialNumbers, FormsAndSizesAsTheCardHoldsThem) {
    constexpr std::int32_t kImage = WriteWindowSize + 1024;
    const struct {
        const char* layout;
        std::int64_t value;
        const char* bytes;  // as the card must hold them, hex
        const char* text;
        int frames;  // write frames that carry it
    } cases[] = {
        {"0x100:4:be", 1000, "000003e8", "1000", 1},
        {"0x100:4:le", 1000, "e8030000", "1000", 1},
        {"0x100:1:be", 0, "00", "0", 1},
        {"0x100:1:le", 255, "ff", "255", 1},  // the largest of a byte: all 0xFF, sent all the same
        {"0x100:8:be", INT64_MAX, "7fffffffffffffff", "9223372036854775807", 1},
        {"0x100:6:dec", 42, "303030303432", "000042", 1},
        {"0x100:3:dec", 999, "393939", "999", 1},
        {"0x100:19:dec", INT64_MAX, "39323233333732303336383534373735383037", "9223372036854775807",
         1},
        {"0x100:4:hex", 0xbeef, "62656566", "beef", 1},
        {"0x100:4:HEX", 0xbeef, "42454546", "BEEF", 1},
        {"0x100:2:hex", 0, "3030", "00", 1},
        // Across two chunks, and across two write windows.
        {"164:4:be", 0x01020304, "01020304", "16909060", 2},
        {"0xFFFFF:2:be", 0xABCD, "abcd", "43981", 2},
        // The image's last bytes.
        {"1049596:4:le", 7, "07000000", "7", 1},
    };
    std::vector<std::uint8_t> image(kImage, 0xFF);
    image[5000] = 0x12;  // one chunk of the image's own
    for (const auto& c : cases) {
        std::string why;
        const auto layout = ParseSerialLayout(c.layout, &why);
        ASSERT_TRUE(layout) << c.layout << ": " << why;
        ASSERT_LE(c.value, LargestSerial(*layout)) << c.layout;
        const std::vector<std::uint8_t> bytes = SerialBytes(*layout, c.value);
        EXPECT_EQ(HexOfBytes(bytes), c.bytes) << c.layout;
        EXPECT_EQ(SerialText(*layout, c.value), c.text) << c.layout;

        CardSimOptions options;
        options.expectedImage = image;
        options.erasedTail = true;
        options.serialAt = static_cast<std::int32_t>(layout->address);
        options.serialSize = layout->size;
        CardSim card(std::move(options));
        ASSERT_TRUE(card.Start());
        StampWatch watch(layout->address, layout->address + layout->size);
        FlashImage flash{image, false};
        flash.stamp = bytes;
        flash.stampAt = static_cast<std::int32_t>(layout->address);
        FlashTransfer transfer(card.SlavePath(), flash, watch);
        EXPECT_EQ(transfer.Run().result, RunResult::Success) << c.layout;
        const CardSimReport report = card.Finish(100);
        EXPECT_EQ(report.violationCount, 0) << c.layout << "\n" << report.Summary();
        EXPECT_TRUE(report.flashMatches) << c.layout;
        ASSERT_EQ(report.serials.size(), 1u) << c.layout;
        EXPECT_EQ(report.serials[0], c.bytes) << c.layout;
        EXPECT_EQ(watch.sent, c.frames) << c.layout;
        EXPECT_EQ(watch.acknowledged, c.frames) << c.layout;
        EXPECT_EQ(report.write, 1 + c.frames) << c.layout;  // the image's own chunk beside them
    }
}

// What each form holds at most, and the layouts that are refused, with why.
TEST(SerialNumbers, LayoutsRefusedAndTheLargestThatFits) {
    const struct {
        const char* layout;
        std::int64_t largest;  // -1: refused
        const char* why;
    } cases[] = {
        {"0:1:be", 255, ""},
        {"0:2:le", 65535, ""},
        {"0:8:be", INT64_MAX, ""},
        {"0:9:be", -1, "SIZE \"9\" is not from 1 to 8"},
        {"0:0:be", -1, "SIZE \"0\" is not from 1 to 8"},
        {"0:5:dec", 99999, ""},
        {"0:19:dec", INT64_MAX, ""},
        {"0:20:dec", -1, "not from 1 to 19"},
        {"0:3:hex", 0xFFF, ""},
        {"0:17:HEX", -1, "not from 1 to 16"},
        {"0:4:bcd", -1, "\"bcd\" is not one of be, le, dec, hex, HEX, list"},
        {"4096:4", -1, "is not ADDR:SIZE:FORM"},
        {"0x:4:be", -1, "ADDR \"0x\" is not a whole number"},
        {"-1:4:be", -1, "ADDR \"-1\" is not a whole number"},
        {"0x10000000000000000:4:be", -1, "is not a whole number"},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto layout = ParseSerialLayout(c.layout, &why);
        if (c.largest < 0) {
            EXPECT_FALSE(layout) << c.layout;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.layout << ": " << why;
            continue;
        }
        ASSERT_TRUE(layout) << c.layout << ": " << why;
        EXPECT_EQ(LargestSerial(*layout), c.largest) << c.layout;
    }
}

// A --serial-list is read whole and each of its lines checked: the first line that is not a
// value of SIZE bytes is said with its number.
TEST(SerialNumbers, ListLinesCheckedEachWithItsLine) {
    const struct {
        const char* text;
        std::vector<std::string> values;  // empty: refused
        const char* why;
    } cases[] = {
        {"0011223344aa\n00:11\n", {}, "line 2: \"00:11\" is not bytes in hex"},
        {"# MACs\n\n0011223344AA\r\n0011223344ab\n", {"0011223344aa", "0011223344ab"}, ""},
        {"0011223344aa\n0011223344\n", {}, "line 2: \"0011223344\" is 5 bytes, not 6"},
        {"0011223344aa\n0011223344aabb\n", {}, "is 7 bytes, not 6"},
        {"0011223344aa\n0011223344AA\n", {}, "line 2: \"0011223344AA\" is given twice"},
        {"001122334\n", {}, "line 1: \"001122334\" is not bytes in hex"},
        {"# nothing\n", {}, "it holds no value"},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto values = ParseSerialList(c.text, 6, &why);
        if (c.values.empty()) {
            EXPECT_FALSE(values) << c.text;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        } else {
            ASSERT_TRUE(values) << c.text << ": " << why;
            EXPECT_EQ(*values, c.values);
        }
    }
}
