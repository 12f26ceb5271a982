#include "command_language.h"

#include "number.h"

#include <cctype>

namespace {

std::string upper(const char *s) {
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

} // namespace

std::string synopsis(const kq7_operation &op) {
    std::string s = op.name;
    for (int i = 0; i < op.operand_count; ++i)
        s += " " + upper(op.operands[i].name);
    return s;
}

std::string known_commands() {
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    std::string s;
    for (std::size_t i = 0; i < count; ++i)
        s += (s.empty() ? "" : " ") + std::string(table[i].name);
    return s;
}

std::optional<std::string> parse_words(const std::vector<std::string> &words,
                                       std::vector<Step> &steps) {
    std::size_t i = 0;
    while (i < words.size()) {
        const kq7_operation *op = kq7_find_operation(words[i].c_str());
        if (!op) {
            if (!steps.empty() && kq7util::parse_number(words[i]))
                return std::string(steps.back().op->name) + ": extra operand '" + words[i] + "'";
            return "unknown command '" + words[i] + "'; known commands: " + known_commands();
        }
        ++i;
        Step step{op, {}};
        long operands[3] = {0, 0, 0};
        for (int k = 0; k < op->operand_count; ++k) {
            const kq7_operand &o = op->operands[k];
            if (i >= words.size())
                return std::string(op->name) + ": missing " + o.name + " (" + synopsis(*op) + ")";
            const std::string &w = words[i++];
            auto v = kq7util::parse_number(w);
            if (!v)
                return std::string(op->name) + ": " + o.name + " '" + w + "' is not a number";
            operands[k] = *v;
            // The operands so far: a bad one is named before a later one is missing.
            kq7_operation so_far = *op;
            so_far.operand_count = k + 1;
            char message[128];
            if (kq7_check_operands(&so_far, operands, message, sizeof message) != 0)
                return std::string(message);
            step.args.push_back(static_cast<int>(*v));
        }
        steps.push_back(std::move(step));
    }
    return std::nullopt;
}

std::optional<std::string> parse_line(const std::string &line, std::vector<Step> &steps) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    if (words.empty())
        return std::string("missing COMMAND");
    return parse_words(words, steps);
}
