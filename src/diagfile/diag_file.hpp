#pragma once

// The diagnostics file two people exchange when direct messages between them fail: one radio's
// settings that decide who it hears, its keys as fingerprints, and the ids and times (never the
// text) of the direct messages between it and one other node.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "radio/radio.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::diagfile {

inline constexpr std::string_view diag_format = "zorvi-diagnostics";
inline constexpr std::uint32_t diag_version = 1;

struct RadioPart {
    std::uint32_t num = 0;
    std::string name;
    std::string firmware;
    std::string hw_model;
    std::string role;
    std::string region;
    std::string preset;
    std::uint32_t channel_num = 0;
    float frequency_offset = 0.0f;
    std::uint32_t hop_limit = 0;
    bool tx_enabled = false;
    std::string rebroadcast;
    bool licensed = false;
    std::string public_key;
    std::uint64_t node_count = 0;
};

struct ChannelPart {
    std::uint32_t index = 0;
    std::string name;
    std::string role;
    std::string key_id;

    friend bool operator==(const ChannelPart&, const ChannelPart&) = default;
};

struct AboutPart {
    std::uint32_t num = 0;
    std::string name;
    std::string key_i_have;
    std::int64_t last_heard = 0;
    std::optional<std::uint32_t> hops_away;
    std::optional<double> snr;
    bool favorite = false;
    bool key_changed = false;
};

struct Sent {
    std::uint32_t packet_id = 0;
    std::int64_t time = 0;
    bool pki = false;
    std::string outcome;
    std::optional<std::string> code;

    friend bool operator==(const Sent&, const Sent&) = default;
};

struct Received {
    std::uint32_t packet_id = 0;
    std::int64_t time = 0;
    bool pki = false;
    std::optional<float> snr;
    std::optional<std::uint32_t> hops;
};

struct File {
    std::string format;
    std::uint32_t version = 0;
    std::int64_t created = 0;
    std::int64_t since = 0;
    RadioPart radio;
    std::vector<ChannelPart> channels;
    std::optional<AboutPart> about;
    std::vector<Sent> sent;
    std::vector<Received> received;
    std::vector<std::pair<std::int64_t, std::int64_t>> listening;
    std::vector<nlohmann::json> checks;  // kept as values: never interpreted
};

// The window of a file: `days` held to 1 to 30.
std::int64_t window_start(std::int64_t created, std::uint32_t days);

// "none", "default {}" for a one-byte shorthand, else the first 4 bytes of the key's SHA-256 in hex.
std::string key_fingerprint(const std::vector<std::uint8_t>& psk);

// Copies the radio state, gathers the node's and the radio's facts, then reads the node's
// deliveries, receipts and the listening periods of the last `days` days from the history.
// `now_ms` is the wall clock in Unix ms. Fails with the first storage error met.
asio::awaitable<Result<File>> build_diag_file(radio::Session& session, std::shared_ptr<store::Store> history,
                                              std::uint32_t node, std::uint32_t days,
                                              std::function<std::int64_t()> now_ms);

// The pretty form: two-space indentation, members in declared order, no final line break.
std::string diag_file_text(const File& file);

// Replaces whatever is at `path` with the file's text, as a new private (0600) file; a failure
// part-way leaves the earlier file as it was.
Status save_diag_file(const std::filesystem::path& path, const File& file);

}  // namespace zorvi::diagfile
