#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace zorvi::firmware {

enum class FlashMode { update, full };

namespace source {
struct Release {
    std::string version;
    friend bool operator==(const Release&, const Release&) = default;
};
struct File {
    std::string path;
    friend bool operator==(const File&, const File&) = default;
};
}  // namespace source

using Source = std::variant<source::Release, source::File>;

// What the page asks to flash.
struct FlashRequest {
    std::string device_key;
    Source source;
    FlashMode mode = FlashMode::update;
    bool backup = false;
    std::optional<std::string> backup_passphrase;
    std::optional<std::string> board;  // the release's build target, variant suffix included
    std::optional<std::string> architecture;

    friend bool operator==(const FlashRequest&, const FlashRequest&) = default;
};

// Reads the object form, or the array of the seven members in order. Members not listed are
// ignored; a missing, doubled-up or mistyped one fails with a sentence naming it.
Result<FlashRequest> read_flash_request(const nlohmann::json& value);

}  // namespace zorvi::firmware
