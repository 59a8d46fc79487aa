// SHA-256 of an image, so that every card of a run can be shown to get the same bytes. Our own,
// small implementation: the same code on Linux and in the Windows build (where no crypto
// library is at hand), checked against the standard's test vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void Add(const std::uint8_t* bytes, std::size_t size);
    // The digest of everything added; the object is spent afterwards.
    std::array<std::uint8_t, 32> Finish();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t totalBytes_ = 0;
};

// A digest as 64 lowercase hex digits, as sha256sum prints it.
std::string DigestHex(const std::array<std::uint8_t, 32>& digest);
// The digest of `size` bytes in hex.
std::string Sha256Hex(const std::uint8_t* bytes, std::size_t size);
