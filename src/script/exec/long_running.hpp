#pragma once

#include <asio/awaitable.hpp>

#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"
#include "script/exec/exec_context.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// The option steps that may keep a command line running until its caller stops it, in the order
// the executor runs them. Each does nothing when none of its options is given.
asio::awaitable<Status> run_gpio_steps(const ExecContext& context, const ParsedArgs& args, const Frame& frame);
asio::awaitable<Status> run_tunnel_step(const ExecContext& context, const ParsedArgs& args, const Frame& frame);
asio::awaitable<Status> run_listen_step(const ExecContext& context, const ParsedArgs& args, const Frame& frame);

// "got msg '…' with rxSnr: … and hopLimit: …", the echoed text cut at a character boundary so
// the whole reply stays within the send-text limit.
std::string reply_text(std::string_view text, float snr, std::uint32_t hop_limit);

}  // namespace zorvi::script
