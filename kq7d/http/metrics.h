// SPDX-License-Identifier: MIT
// GET /metrics: kq7d in Prometheus's text exposition format (version 0.0.4), for a Prometheus
// server that watches many Pis. The page's state, as the pages are told it (event_feed.h): the
// board's status, each watched reading (kq7d_reading) and each output kq7d knows
// (kq7d_output); an unknown value has no sample, never a made-up 0. And what the front ends
// asked (request_metrics.h): requests and error answers by front end, the error's name, and a
// histogram of the time to the answer.
#pragma once

#include "event_feed.h"

#include <string>

namespace kq7d {
class RequestMetrics;
}

namespace kq7d::http {

// The exposition's content type.
extern const char metrics_type[];

std::string metrics_text(const EventFeed::Snapshot &state, const RequestMetrics &requests);

} // namespace kq7d::http
