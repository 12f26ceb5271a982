// SPDX-License-Identifier: MIT
#include "page.h"

#include "model_state.h"
#include "server.h"

namespace kq7d::http {

Page::Page(BoardWorker &worker, Watches &watches, const Settings &settings, const std::string &port,
           bool verbose)
    : state_(
          std::make_unique<ModelState>(worker, watches, ModelState::polls_for(settings.watches))),
      server_(std::make_unique<Server>(worker, *state_, settings, port, verbose)) {}

Page::~Page() { stop(); }

std::string Page::url() const { return server_->url(); }

void Page::start() { server_->start(); }

void Page::stop() {
    server_->stop(); // the state source too
}

} // namespace kq7d::http
