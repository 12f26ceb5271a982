// SPDX-License-Identifier: MIT
#include "encoding_cases.h"

#include "number.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

std::vector<EncodingCase> read_cases(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    std::vector<EncodingCase> cases;
    std::set<std::string> seen;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        auto fail = [&](const std::string &why) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
        };
        if (line.find_first_not_of(' ') == std::string::npos || line[0] == '#')
            continue;
        std::size_t equals = line.find(" = ");
        if (equals == std::string::npos)
            fail("not COMMAND [OPERAND...] = BYTES");
        EncodingCase c;
        c.command = line.substr(0, equals);
        c.bytes = line.substr(equals + 3);
        std::istringstream words(c.command);
        std::string word;
        words >> word;
        c.op = kq7_find_operation(word.c_str());
        if (!c.op)
            fail("no operation '" + word + "'");
        while (words >> word) {
            auto v = kq7util::parse_number(word);
            if (!v)
                fail("operand '" + word + "' is not a number");
            c.operands.push_back(static_cast<int>(*v));
        }
        if (c.operands.size() > static_cast<std::size_t>(c.op->operand_count))
            fail("more operands than " + std::string(c.op->name) + " takes");
        for (char ch : c.command)
            c.name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : ch == '-' ? 'm' : '_';
        if (!seen.insert(c.name).second)
            fail("a second case of " + c.command);
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace

std::vector<int> EncodingCase::all() const {
    std::vector<int> values = operands;
    for (std::size_t i = values.size(); i < static_cast<std::size_t>(op->operand_count); ++i) {
        const kq7_operand &o = op->operands[i];
        if (!o.has_default)
            throw std::runtime_error(command + ": missing " + o.name + ", which has no default");
        values.push_back(static_cast<int>(o.default_value));
    }
    return values;
}

const std::vector<EncodingCase> &encoding_cases() {
    static const std::vector<EncodingCase> cases = read_cases(KQ7_ENCODING_CASES);
    return cases;
}
