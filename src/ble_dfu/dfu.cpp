/*
 * Turns an update zip into a firmware image plus its init data, then sends both to a radio's
 * bootloader over Bluetooth LE. The exchange runs in lockstep: requests go out as control writes,
 * bulk data as packet writes, and answers come back through a single notification queue that each
 * wait consumes in arrival order. A step starts only after the one before it succeeded, and the
 * first failure ends the exchange with its error. The remaining helpers decide whether a scanned
 * device is a bootloader, and whether its address belongs to a given radio.
 */
#include "ble_dfu/dfu.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "firmware/zip_archive.hpp"

namespace zorvi::ble_dfu {
namespace {

using firmware::FlashStage;
using firmware::report_progress;
using std::chrono::milliseconds;

constexpr std::uint64_t max_entries = 64;
// 64 MiB, given to the archive when it is opened and again to each entry's read.
constexpr std::uint64_t inflate_budget = 64ull << 20;

// Names must match exactly, including case and any folder prefix. If the archive lists a name
// twice, the first entry wins.
Result<Bytes> entry_named(firmware::ZipArchive& archive, const std::string& name) {
    const auto& names = archive.names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return archive.read(i, inflate_budget);
    return fail("No such file");
}

enum class Waited { item, closed, timeout };

// The next notification within `limit`.
asio::awaitable<std::pair<Waited, ble::Notification>> next(link::Receiver<ble::Notification>& notifications,
                                                            milliseconds limit) {
    // Alternative 1 of the result is the timeout. It has to be ruled out before alternative 0 is
    // taken, and an empty value there means the queue has closed.
    auto first = co_await notifications.async_receive_for(limit);
    if (first.index() == 1) co_return std::pair{Waited::timeout, ble::Notification{}};
    auto& got = std::get<0>(first);
    if (!got) co_return std::pair{Waited::closed, ble::Notification{}};
    co_return std::pair{Waited::item, std::move(*got)};
}

bool from_control_point(const ble::Notification& n) { return n.uuid == control_point_uuid; }

// An empty status stands for a response too short to carry one. Callers handle status 1, success,
// themselves, so it has no text here.
std::string status_text(std::optional<std::uint8_t> status) {
    if (!status) return "The bootloader refused (None)";
    switch (*status) {
    case 2: return "The bootloader says the operation isn't valid now";
    case 3: return "The bootloader doesn't support this kind of update";
    case 4: return "The bootloader says the firmware is the wrong size";
    case 5: return "The firmware failed the bootloader's check (CRC)";
    case 6: return "The bootloader couldn't write the firmware";
    default: return fmt::format("The bootloader refused (Some({}))", *status);
    }
}

// Appends the least significant byte first: 70000 (0x00011170) becomes 70 11 01 00.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<DfuPackage> read_dfu_package(std::span<const std::uint8_t> zip) {
    auto archive = firmware::ZipArchive::open(zip, max_entries, inflate_budget);
    if (!archive) return fail("Not a firmware update package (.zip)");
    const auto& names = archive->names();
    // Checked ahead of the read so that an unrelated zip gets advice instead of a bare "No such
    // file".
    if (std::ranges::find(names, "manifest.json") == names.end())
        return fail("This zip isn't an nRF52 update package (no manifest.json): use the release's -ota.zip");
    auto manifest_bytes = entry_named(*archive, "manifest.json");
    if (!manifest_bytes) return fail(manifest_bytes.error().message());
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(manifest_bytes->begin(), manifest_bytes->end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    // A pointer lookup with contains() gives false when any level of the path is absent, so the
    // at() below it cannot throw.
    const nlohmann::json::json_pointer where("/manifest/application");
    if (!manifest.contains(where)) return fail("The package has no application in it");
    const auto& application = manifest.at(where);
    std::string names_of[2];
    const char* members[2] = {"dat_file", "bin_file"};
    for (int i = 0; i < 2; ++i) {
        // The order of these tests matters: indexing a const JSON value by key is only valid once
        // it is known to be an object that has the key.
        if (!application.is_object() || !application.contains(members[i]) || !application[members[i]].is_string())
            return fail(fmt::format("The package names no {}", members[i]));
        names_of[i] = application[members[i]].get<std::string>();
    }
    auto init = entry_named(*archive, names_of[0]);
    if (!init) return fail(init.error().message());
    auto image = entry_named(*archive, names_of[1]);
    if (!image) return fail(image.error().message());
    // An image of exactly 1024 bytes is still refused; 1025 is the smallest accepted.
    if (init->empty() || image->size() <= 1024) return fail("The package looks empty");
    return DfuPackage{std::move(*image), std::move(*init)};
}

// A response is read as three bytes: the response opcode, the request it answers, and a status
// where 1 means success. The timeout covers each wait for a notification, so one that is skipped
// starts it afresh.
asio::awaitable<Status> await_dfu_response(link::Receiver<ble::Notification>& notifications, std::uint8_t request,
                                           milliseconds timeout) {
    for (;;) {
        auto waited = co_await next(notifications, timeout);
        if (waited.first == Waited::timeout) co_return fail("The radio stopped answering");
        if (waited.first == Waited::closed) co_return fail("The Bluetooth connection closed");
        const auto& n = waited.second;
        // Receipts and values from other characteristics can sit in the same queue, so they are
        // dropped here rather than treated as errors.
        if (!from_control_point(n) || n.value.empty() || n.value[0] != opcode::response) continue;
        if (n.value.size() < 2 || n.value[1] != request) co_return fail("Unexpected answer from the bootloader");
        if (n.value.size() < 3) co_return fail(status_text(std::nullopt));
        if (n.value[2] == 1) co_return Status{};
        co_return fail(status_text(n.value[2]));
    }
}

// The byte counts matter only for the sending step, where 5000 of 20000 reports 25 percent. A
// total of zero is divided as one.
void dfu_progress(const firmware::ProgressPublisher& progress, DfuStep step, std::size_t sent, std::size_t total) {
    switch (step) {
    case DfuStep::connecting:
        report_progress(progress, FlashStage::bootloader, "Connecting to the radio's bootloader");
        break;
    case DfuStep::making_room:
        report_progress(progress, FlashStage::write, "The radio is making room for the new firmware", 0.0f);
        break;
    case DfuStep::sending:
        report_progress(progress, FlashStage::write, "Sending the firmware over Bluetooth",
                        static_cast<float>(sent) * 100.0f / static_cast<float>(std::max<std::size_t>(total, 1)));
        break;
    case DfuStep::checking:
        report_progress(progress, FlashStage::verify, "The radio is checking the firmware");
        break;
    }
}

asio::awaitable<Status> run_dfu_exchange(const firmware::ProgressPublisher& progress, DfuChannel& channel,
                                         const DfuPackage& package, const DfuLimits& limits) {
    auto& notes = channel.notifications;
    const std::size_t total = package.image.size();
    // Requests are named before each co_await (temporaries inside one trip GCC 12).
    Status s;

    dfu_progress(progress, DfuStep::making_room);
    Bytes request{opcode::start, 0x04};
    if (s = co_await channel.write_control(request); !s) co_return s;
    // Three 32-bit sizes, 12 bytes in all; only the last, the image size, is non-zero.
    Bytes sizes;
    put32(sizes, 0);
    put32(sizes, 0);
    put32(sizes, static_cast<std::uint32_t>(total));
    if (s = co_await channel.write_packet(sizes); !s) co_return s;
    if (s = co_await await_dfu_response(notes, opcode::start, limits.start); !s) co_return s;

    // The init data goes out as one packet write between two init requests, ending in 0x00 and
    // 0x01. The response is awaited only after the second.
    request = {opcode::init, 0x00};
    if (s = co_await channel.write_control(request); !s) co_return s;
    if (s = co_await channel.write_packet(package.init); !s) co_return s;
    request = {opcode::init, 0x01};
    if (s = co_await channel.write_control(request); !s) co_return s;
    if (s = co_await await_dfu_response(notes, opcode::init, limits.init); !s) co_return s;

    // The count travels in a single byte, so packets_per_receipt must not exceed 255, or it would
    // disagree with the modulo test in the loop.
    request = {opcode::receipt_request, static_cast<std::uint8_t>(packets_per_receipt), 0x00};
    if (s = co_await channel.write_control(request); !s) co_return s;
    // No response is awaited here: the answer to this request comes once the whole image has
    // arrived, after the loop.
    request = {opcode::receive};
    if (s = co_await channel.write_control(request); !s) co_return s;

    std::size_t packets = 0;
    // The last packet may be shorter: with a packet_size of 20, 50 bytes would go as 20, 20 and
    // 10.
    for (std::size_t offset = 0; offset < total; offset += packet_size) {
        const auto end = std::min(total, offset + packet_size);
        Bytes piece(package.image.begin() + static_cast<std::ptrdiff_t>(offset),
                    package.image.begin() + static_cast<std::ptrdiff_t>(end));
        if (s = co_await channel.write_packet(piece); !s) co_return s;
        ++packets;
        // After the last packet the bootloader answers the transfer itself, not with a receipt.
        if (packets % packets_per_receipt != 0 || end == total) continue;
        // Sending pauses here until a receipt arrives, which keeps the sender from running more
        // than packets_per_receipt packets ahead.
        for (;;) {
            auto waited = co_await next(notes, limits.receipt);
            if (waited.first == Waited::timeout) co_return fail("The radio stopped confirming");
            if (waited.first == Waited::closed) co_return fail("The Bluetooth connection closed");
            const auto& n = waited.second;
            if (!from_control_point(n) || n.value.empty()) continue;
            if (n.value[0] == opcode::receipt) {
                // Progress is worked out from the packets sent; the receipt's own contents are not
                // read.
                dfu_progress(progress, DfuStep::sending, std::min(packet_size * packets, total), total);
                break;
            }
            // A failure response ends the transfer early. One that reports success is passed over
            // and the wait goes on.
            if (n.value[0] == opcode::response && (n.value.size() < 3 || n.value[2] != 1))
                co_return fail("The bootloader stopped the update");
        }
    }
    dfu_progress(progress, DfuStep::sending, total, total);
    if (s = co_await await_dfu_response(notes, opcode::receive, limits.received); !s) co_return s;

    dfu_progress(progress, DfuStep::checking);
    request = {opcode::validate};
    if (s = co_await channel.write_control(request); !s) co_return s;
    if (s = co_await await_dfu_response(notes, opcode::validate, limits.validate); !s) co_return s;
    // The bootloader resets at once, so the write may well go unanswered.
    request = {opcode::activate};
    (void)co_await channel.write_control(request);
    // Validation has already succeeded by now, so the outcome doesn't depend on the last write.
    co_return Status{};
}

// Either sign is enough. The UUID is compared as it stands, which relies on the scan's lower case,
// and a device without a name can match only by its service.
bool looks_like_bootloader(const ble::PeripheralProperties& device) {
    if (std::ranges::find(device.service_uuids, std::string(dfu_service_uuid)) != device.service_uuids.end())
        return true;
    return device.name && device.name->find("DFU") != std::string::npos;
}

namespace {

// Accepts exactly 17 characters: six hex pairs in either case, with ':' or '_' at positions 2, 5,
// 8, 11 and 14. Anything else gives nullopt.
std::optional<std::array<std::uint8_t, 6>> parse_address(std::string_view text) {
    std::array<std::uint8_t, 6> out{};
    if (text.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':' && text[i * 3 - 1] != '_') return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which a plain char can hold.
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i * 3 + k])));
            if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

}  // namespace

// The first five bytes must be equal and the last either equal or one higher: for
// C0:FF:EE:00:00:01, both that address and C0:FF:EE:00:00:02 match. The increment wraps within its
// byte, so FF is followed by 00 with no carry. An address that doesn't parse never matches.
bool bootloader_of(std::string_view radio_address, std::string_view candidate_address) {
    auto radio = parse_address(radio_address);
    auto candidate = parse_address(candidate_address);
    if (!radio || !candidate) return false;
    if (!std::equal(radio->begin(), radio->begin() + 5, candidate->begin())) return false;
    return (*candidate)[5] == (*radio)[5] || (*candidate)[5] == static_cast<std::uint8_t>((*radio)[5] + 1);
}

// Takes the 17 characters after the last "dev_", so "hci0/dev_C0_FF_EE_00_00_01" gives
// "C0:FF:EE:00:00:01". Anything after them is ignored, letter case is kept, and an id without a
// valid address gives an empty string.
std::string address_of_device_id(std::string_view id) {
    const auto at = id.rfind("dev_");
    if (at == std::string_view::npos) return {};
    std::string out(id.substr(at + 4, 17));
    if (!parse_address(out)) return {};
    std::ranges::replace(out, '_', ':');
    return out;
}

}  // namespace zorvi::ble_dfu
