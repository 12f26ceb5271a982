// The operations' places in the table (src/operations.cpp), for the handle API's checks.
#pragma once

#include "kq7_operations.h"

namespace kq7_detail {

enum class Op {
    reset,
    settris,
    setpins,
    setled,
    low,
    high,
    toggle,
    pulseout,
    writeee,
    pwm,
    argdecr,
    argincr,
    repeat,
    resetall,
    freq,
    setcounter,
    check,
    input,
    a2d,
    count,
    readee,
    gettris,
    getpins,
    counter,
    pulsein,
    rctime,
    count_of_operations
};

const kq7_operation &operation(Op op);

} // namespace kq7_detail
