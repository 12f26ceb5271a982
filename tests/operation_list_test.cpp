// SPDX-License-Identifier: MIT
// The public headers held to the list of operations (src/operation_list.h), so that the two
// cannot drift: kq7.h declares each operation's kq7_NAME with the list's operands, named as the
// table names them, and kq7.hpp has each operation's method with the list's reply. Then the
// table's words for ranges, which every reader of the table prints.

#include "kq7.h"
#include "kq7.hpp"
#include "kq7_operations.h"
#include "operation_list.h"

#include <cerrno>
#include <climits>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <type_traits>
#include <utility>

namespace {

// Each operation's handle function, declared in kq7.h with exactly the list's parameters: int
// kq7_pulseout(kq7_board *board, int pin, int arg). Not declared, or declared otherwise, fails to
// compile here.
#define KQ7_DECLARED_AS_LISTED(name, reply, count, a, b, c, summary)                               \
    static_assert(std::is_same_v<decltype(&::kq7_##name),                                          \
                                 int (*)(kq7_board * KQ7_MORE_PARAMETERS(count, a, b, c))>,        \
                  "kq7.h declares kq7_" #name " otherwise than the list");
KQ7_OPERATION_LIST(KQ7_DECLARED_AS_LISTED)
#undef KQ7_DECLARED_AS_LISTED

// Each operation's C++ method, taking the list's operands and returning nothing for an output
// command, the reply for a query.
template <kq7_reply_kind reply>
using cpp_result = std::conditional_t<reply == KQ7_REPLY_NONE, void, int>;
#define KQ7_ZEROS_0
#define KQ7_ZEROS_1 0
#define KQ7_ZEROS_2 0, 0
#define KQ7_ZEROS_3 0, 0, 0
#define KQ7_METHOD_AS_LISTED(name, reply, count, a, b, c, summary)                                 \
    static_assert(std::is_same_v<decltype(std::declval<kq7::board &>().name(KQ7_ZEROS_##count)),   \
                                 cpp_result<KQ7_REPLY_##reply>>,                                   \
                  "kq7::board::" #name " takes or returns otherwise than the list");
KQ7_OPERATION_LIST(KQ7_METHOD_AS_LISTED)
#undef KQ7_METHOD_AS_LISTED

// kq7.h without its comments, whose examples (kq7high(8)) are no declarations.
std::string header_declarations() {
    std::ifstream in(KQ7_PUBLIC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    s = std::regex_replace(s, std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/)"), " ");
    return std::regex_replace(s, std::regex(R"(\s+)"), " ");
}

TEST(OperationList, KQ7HNamesEachOperationsParametersAsTheTableDoes) {
    std::string header = header_declarations();
    ASSERT_NE(header.find("kq7_board"), std::string::npos) << KQ7_PUBLIC_HEADER;
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const kq7_operation &op = table[i];
        std::string expected = std::string("int kq7_") + op.name + "(kq7_board *board";
        for (int k = 0; k < op.operand_count; ++k)
            expected += std::string(", int ") + op.operands[k].name;
        expected += ");";
        std::size_t at = header.find(std::string("kq7_") + op.name + "(");
        ASSERT_NE(at, std::string::npos) << "kq7.h does not declare kq7_" << op.name;
        std::size_t from = header.rfind("int ", at);
        EXPECT_EQ(header.substr(from, header.find(';', at) + 1 - from), expected);
        EXPECT_EQ(header.find(std::string("kq7_") + op.name + "(", at + 1), std::string::npos)
            << "kq7.h declares kq7_" << op.name << " twice";
    }
}

std::string range(const kq7_operand &o) {
    char text[64];
    int length = kq7_operand_range(&o, text, sizeof text);
    EXPECT_EQ(length, static_cast<int>(std::string(text).size()));
    return text;
}

TEST(OperandRange, IsMinDotDotMaxOrTheListOfPowersOfTwo) {
    const std::pair<kq7_operand, const char *> cases[] = {
        {{"pin", 0, 7, 0, 0, 0}, "0..7"},
        {{"channel", -1, 7, 0, 0, 0}, "-1..7"},
        {{"times", 1, 65536, 0, 0, 0}, "1..65536"},
        {{"scale", 1, 8, 1, 0, 0}, "1, 2, 4 or 8"},
        {{"one", 1, 1, 1, 0, 0}, "1"},
        {{"two", 1, 2, 1, 0, 0}, "1 or 2"},
        {{"from_two", 2, 16, 1, 0, 0}, "2, 4, 8 or 16"},
        {{"not_up_to_a_power", 1, 12, 1, 0, 0}, "1, 2, 4 or 8"},
    };
    for (const auto &[operand, text] : cases)
        EXPECT_EQ(range(operand), text) << operand.name;
    // The table's own: setcounter's scale, as kq7ctl's messages give it.
    EXPECT_EQ(range(kq7_find_operation("setcounter")->operands[0]), "1, 2, 4 or 8");
}

TEST(OperandRange, CountsWhatDoesNotFitAsSnprintfDoes) {
    kq7_operand scale = {"scale", 1, 8, 1, 0, 0};
    char text[6] = "xxxxx";
    EXPECT_EQ(kq7_operand_range(&scale, text, sizeof text), 12);
    EXPECT_STREQ(text, "1, 2,");
    EXPECT_EQ(kq7_operand_range(&scale, nullptr, 0), 12);
    kq7_operand wide = {"wide", LONG_MIN, LONG_MAX, 0, 0, 0};
    EXPECT_EQ(
        kq7_operand_range(&wide, nullptr, 0),
        static_cast<int>((std::to_string(LONG_MIN) + ".." + std::to_string(LONG_MAX)).size()));
    // Doubling up to the largest long would overflow; the list still ends.
    kq7_operand huge = {"huge", 1, LONG_MAX, 1, 0, 0};
    EXPECT_GT(kq7_operand_range(&huge, nullptr, 0), 0);
}

TEST(OperandRange, RefusesNoOperandOrNoRoomToWriteIn) {
    errno = 0;
    char text[8];
    EXPECT_EQ(kq7_operand_range(nullptr, text, sizeof text), -1);
    EXPECT_EQ(errno, EINVAL);
    kq7_operand pin = {"pin", 0, 7, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(kq7_operand_range(&pin, nullptr, 8), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
