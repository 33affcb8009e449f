#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/context.hpp"
#include "util/error.hpp"

// The boards Meshtastic firmware supports, its releases, and the builds of one release.
namespace zorvi::firmware {

struct Hardware {
    std::int32_t hw_model = 0;
    std::string hw_model_slug;
    std::string platformio_target;
    std::string architecture;
    std::string display_name;
    bool actively_supported = false;
    std::optional<std::int32_t> support_level;
    std::optional<bool> requires_dfu;
    std::optional<std::string> partition_scheme;
    std::optional<bool> has_mui;
    std::optional<bool> has_ink_hud;
    std::vector<std::string> tags;
    friend bool operator==(const Hardware&, const Hardware&) = default;
};

struct Release {
    std::string id;
    std::string title;
    std::optional<std::string> page_url;
    std::optional<std::string> release_notes;
    friend bool operator==(const Release&, const Release&) = default;
};

struct ReleaseList {
    std::vector<Release> stable;
    std::vector<Release> alpha;
};

struct ReleaseTarget {
    std::string board;
    std::string platform;
    friend bool operator==(const ReleaseTarget&, const ReleaseTarget&) = default;
};

// A hardware list document: one faulty element makes the whole list invalid.
Result<std::vector<Hardware>> read_hardware_list(std::string_view text);
// The release list answer: its "releases" member.
Result<ReleaseList> read_release_list(std::string_view text);
// A release manifest: its "targets".
Result<std::vector<ReleaseTarget>> read_release_manifest(std::string_view text);

// The web API's list, else its cached copy, else the list shipped at `built_in`, else none. Never
// fails.
asio::awaitable<std::vector<Hardware>> hardware_list(const FirmwareContext& context,
                                                     std::optional<std::filesystem::path> built_in);

asio::awaitable<Result<ReleaseList>> firmware_releases(const FirmwareContext& context);

// The builds that the manifest of `version` (leading "v"s dropped) names.
asio::awaitable<Result<std::vector<ReleaseTarget>>> release_targets(const FirmwareContext& context,
                                                                   std::string version);

// "resources/device-hardware.json" in the resource folder: beside the installed program, else the
// source tree's when the program runs from its build folder.
std::optional<std::filesystem::path> built_in_hardware_path();

}  // namespace zorvi::firmware
