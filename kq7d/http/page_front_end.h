// SPDX-License-Identifier: MIT
// The page as one of kq7d's front ends (front_end.h): the page itself where kq7d is
// built with libmicrohttpd (page_front_end.cpp), else a stand-in that refuses --http
// (page_absent.cpp).
#pragma once

#include "front_end.h"
#include "settings.h"

namespace kq7d::http {

// settings must outlive the factory and what it makes.
FrontEndFactory front_end(const Settings &settings);

} // namespace kq7d::http
