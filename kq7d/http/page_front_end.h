// SPDX-License-Identifier: MIT
// The page as one of kq7d's front ends (front_end.h): the page itself where kq7d is
// built with libmicrohttpd (page_front_end.cpp), else a stand-in that refuses --http
// (page_absent.cpp).
#pragma once

#include "front_end.h"

namespace kq7d::http {

const FrontEndFactory &front_end();

} // namespace kq7d::http
