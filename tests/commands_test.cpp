// The bytes each output command puts on the line.

#include "board_pty.h"
#include "kq7.h"
#include "on_pty.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

struct Sent {
    const char *what;
    std::function<int()> call;
    const char *bytes;
};

using Commands = OnPty<::testing::TestWithParam<Sent>>;

TEST_P(Commands, SendExactlyTheirBytes) {
    EXPECT_EQ(GetParam().call(), 1); // the last byte's write
    EXPECT_EQ(hex(pty.drain()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Library, Commands,
    ::testing::Values(Sent{"reset", [] { return kq7reset(); }, "00"},
                      Sent{"settris", [] { return kq7settris(0xA5); }, "03 d2"},
                      Sent{"setpins", [] { return kq7setpins(0x3C); }, "04 9e"},
                      Sent{"led_off", [] { return kq7setLED(0); }, "0c"},
                      Sent{"led_on_odd", [] { return kq7setLED(3); }, "0d"},
                      Sent{"low", [] { return kq7low(5); }, "1a"},
                      Sent{"high", [] { return kq7high(0); }, "11"},
                      Sent{"high_unvalidated_pin", [] { return kq7high(8); }, "21"},
                      Sent{"toggle", [] { return kq7toggle(7); }, "2e"},
                      Sent{"pulseout", [] { return kq7pulseout(7, 100); }, "06 b2 4f"},
                      Sent{"writeee", [] { return kq7writeee(10, 0xA5); }, "06 85 51 d2"},
                      Sent{"pwm_channel", [] { return kq7pwm(3, 201, 0); }, "06 80 67 e4"},
                      Sent{"pwm_main_even", [] { return kq7pwm(-1, 200, 0); }, "06 80 54 e4"},
                      Sent{"pwm_main_drops_bit0", [] { return kq7pwm(-1, 201, 0); }, "06 80 54 e4"},
                      Sent{"argdecr", [] { return kq7argdecr(); }, "58"},
                      Sent{"argincr", [] { return kq7argincr(); }, "59"},
                      Sent{"repeat_once", [] { return kq7repeat(1); }, "06 80 5b"},
                      Sent{"repeat_most", [] { return kq7repeat(65536); }, "0b ff ff 5b"},
                      Sent{"resetall", [] { return kq7resetall(); }, "5c"},
                      Sent{"freq", [] { return kq7freq(2, 10, 0x234); }, "06 85 0e 84 82 9a"},
                      Sent{"freq_top", [] { return kq7freq(7, 0, 32767); }, "06 80 0e 8f ff ff"},
                      Sent{"setcounter_8", [] { return kq7setcounter(8, 1); }, "0e 97"},
                      Sent{"setcounter_4", [] { return kq7setcounter(4, 0); }, "0e 94"},
                      Sent{"setcounter_2", [] { return kq7setcounter(2, 1); }, "0e 93"},
                      Sent{"setcounter_other", [] { return kq7setcounter(3, 1); }, "0e 91"},
                      // The argument load: short form up to 255, long form above, where the command
                      // byte carries bits 0 and 8 and distinct arguments stay distinct.
                      Sent{"arg_0", [] { return kq7pulseout(0, 0); }, "06 80 41"},
                      Sent{"arg_5", [] { return kq7pulseout(0, 5); }, "07 82 41"},
                      Sent{"arg_255", [] { return kq7pulseout(0, 255); }, "07 ff 41"},
                      Sent{"arg_256", [] { return kq7pulseout(0, 256); }, "0a 80 80 41"},
                      Sent{"arg_257", [] { return kq7pulseout(0, 257); }, "0b 80 80 41"},
                      Sent{"arg_0x234", [] { return kq7pulseout(0, 0x234); }, "08 81 9a 41"},
                      Sent{"arg_0x334", [] { return kq7pulseout(0, 0x334); }, "0a 81 9a 41"},
                      Sent{"arg_0x335", [] { return kq7pulseout(0, 0x335); }, "0b 81 9a 41"},
                      Sent{"arg_0x1FE", [] { return kq7pulseout(0, 0x1FE); }, "0a 80 ff 41"},
                      Sent{"arg_0x2FE", [] { return kq7pulseout(0, 0x2FE); }, "08 81 ff 41"},
                      Sent{"arg_65535", [] { return kq7pulseout(0, 65535); }, "0b ff ff 41"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(CommandsOnAClosedPort, ReportTheFailedWrite) {
    EXPECT_EQ(kq7setLED(1), -1);
    EXPECT_EQ(kq7pwm(-1, 10, 0), -1);
}

} // namespace
