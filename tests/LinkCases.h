// Cases of the link that the Linux suite (a pseudo-terminal) and the Windows suite (COM1 under
// Wine) run alike, each against its own simulated card.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/LinkHelpers.h"

// The greeting sent again: both replies wait side by side (a resend leaves what waits in place),
// and a close and a new open discard them.
inline void ExpectResendKeepsRepliesAndReopenDropsThem(SerialLink& link, const std::string& port) {
    ASSERT_EQ(link.OpenPort(port, GreetingBaud), "");
    link.SendFrame(Frame::Hello());
    ASSERT_EQ(AwaitInput(link, 4), 4u);
    link.ResendFrame();
    EXPECT_EQ(link.ResendCount(), 1);
    EXPECT_EQ(AwaitInput(link, 8), 8u);  // the first reply is still there beside the second
    link.ClosePort();
    ASSERT_EQ(link.OpenPort(port, GreetingBaud), "");
    EXPECT_EQ(link.PendingInput(), 0u);  // the close discarded them
}

// A card that answers the greeting with the flow control bytes 0x11 0x13 first: they arrive as
// data, the reply whole and intact.
inline void ExpectFlowBytesPassAsData(SerialLink& link) {
    link.SendFrame(Frame::Hello());
    ASSERT_EQ(AwaitInput(link, 4), 4u);
    ASSERT_TRUE(link.ReadReply());
    EXPECT_EQ(link.Reply()[0], 0x11);
    EXPECT_EQ(link.Reply()[1], 0x13);
    EXPECT_TRUE(link.ReplyIntact());
}
