// SPDX-License-Identifier: MIT
// The C++ API's method of each operation of the library's list, by the operation's name, for the
// tests that call every operation through kq7::board.
#pragma once

#include "kq7.hpp"
#include "operation_list.h"

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace kq7_testing {

using Operands = std::vector<int>;
using MethodCall = std::function<int(kq7::board &, const Operands &)>;

// An output command's method returns nothing: it gives 0 here.
template <class Call> int result_of(Call call) {
    if constexpr (std::is_void_v<decltype(call())>)
        return call(), 0;
    else
        return call();
}

#define KQ7_TESTING_ELEMENTS_0(v)
#define KQ7_TESTING_ELEMENTS_1(v) v[0]
#define KQ7_TESTING_ELEMENTS_2(v) v[0], v[1]
#define KQ7_TESTING_ELEMENTS_3(v) v[0], v[1], v[2]
#define KQ7_TESTING_METHOD_CALL(name, reply, count, a, b, c, summary)                              \
    {#name, [](kq7::board &board, [[maybe_unused]] const Operands &v) {                            \
         return result_of([&] { return board.name(KQ7_TESTING_ELEMENTS_##count(v)); });            \
     }},

// Each method called with every operand (a case's operands with the table's defaults for those
// it leaves out).
inline const std::map<std::string, MethodCall> &cpp_methods() {
    static const std::map<std::string, MethodCall> methods = {
        KQ7_OPERATION_LIST(KQ7_TESTING_METHOD_CALL)};
    return methods;
}

#undef KQ7_TESTING_METHOD_CALL
#undef KQ7_TESTING_ELEMENTS_0
#undef KQ7_TESTING_ELEMENTS_1
#undef KQ7_TESTING_ELEMENTS_2
#undef KQ7_TESTING_ELEMENTS_3

} // namespace kq7_testing
