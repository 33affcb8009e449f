/*
 * Deletes chat or location data from the stored radio histories, on request also the logs and the
 * radio's node list, and gives the storage a new key. wipe_data reads the request, checks the
 * passphrase, ends what records locations, and runs wipe_stored off the scheduler; the radio's
 * reset and the page's notification come after that. wipe_stored asks whether the rekey can work,
 * deletes, and then rekeys, in that order. An error part way ends the command at once and brings
 * nothing back that was already deleted.
 */
#include "app/dispatch/wipe_command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "logging/log.hpp"
#include "meshtastic/json/rules.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Serves a missing passphrase as well as a wrong one. Both are found before the first deletion,
// which is what makes the second sentence true.
constexpr const char* wrong_passphrase = "Wrong passphrase. Nothing was deleted.";
constexpr const char* unlock_first = "Unlock Zorvi first";

// Without a fallback the member is required. A null is not the same as absent: it is found, is no
// boolean, and is refused.
Result<bool> flag_member(const json& req, const char* name, std::optional<bool> fallback) {
    auto it = req.find(name);
    if (it == req.end()) {
        if (fallback) return *fallback;
        return fail(fmt::format("missing field `{}`", name));
    }
    if (!it->is_boolean()) return fail(meshtastic::json::invalid_type(*it, "a boolean"));
    return it->get<bool>();
}

// The radio a history file belongs to: "{hex}.vault", the hex with an optional "+", at most 32 bits.
std::optional<std::uint32_t> radio_of_file(const fs::path& entry) {
    std::string name;
    // Turning a file name into a narrow string can throw, on Windows for characters the code page
    // lacks. Such a file counts as no history.
    try {
        name = entry.filename().string();
    } catch (...) {
        return std::nullopt;
    }
    constexpr std::string_view ending = ".vault";
    // The `<=` also refuses a file named just ".vault", which has no digits in front of the
    // ending.
    if (name.size() <= ending.size() || !name.ends_with(ending)) return std::nullopt;
    std::string_view digits(name.data(), name.size() - ending.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t node = 0;
    // The digits must be used up to the last one: "a1b2c3d4" gives 0xa1b2c3d4, "12g" stops at the
    // g and is refused, and "123456789" is refused because it needs more than 32 bits.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), node, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return node;
}

// The history files in the folder "radios" with their radios; none when it can't be listed.
std::vector<std::pair<std::uint32_t, fs::path>> stored_radios(const fs::path& root) {
    // The paths are collected before the caller wipes the first file, so rewriting files can't
    // disturb the directory walk.
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(root / "radios", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (auto node = radio_of_file(it->path())) out.emplace_back(*node, it->path());
    return out;
}

void add(store::WipeCounts& total, const store::WipeCounts& more) {
    total.messages += more.messages;
    total.surveys += more.surveys;
    total.positions += more.positions;
}

struct Wiped {
    store::WipeCounts counts;
    std::optional<std::uint32_t> open;  // the radio whose history was open
};

// Steps 5 to 8: the open history, every other stored one, the logs, the new key. Blocks.
Result<Wiped> wipe_stored(Mesh& mesh, const std::shared_ptr<vault::Vault>& vault,
                          const std::shared_ptr<Logbook>& logbook, const WipeRequest& req) {
    auto& storage = *mesh.storage_side();
    // The key change at the end must not fail on a file it can't read once everything is deleted.
    if (auto readable = vault->check_rekey(); !readable) return fail(readable.error());
    Wiped out;
    if (auto open = storage.open_entry()) {
        out.open = open->first;
        auto counts = open->second->wipe(req.location, req.chat);
        if (!counts) return fail(counts.error());
        out.counts = *counts;
    }
    for (const auto& [node, file] : stored_radios(vault->root())) {
        // Each file is wiped where it lies: one named in upper case, say, holds a history too.
        const bool usual = file == store::Store::file_for(vault->root(), node);
        // The open history was wiped above through its own store, so its usual file is skipped. A
        // second file with the same node number under another spelling is not skipped, and its
        // path is passed along so that this very file is wiped.
        if (node == out.open && usual) continue;
        auto counts = storage.wipe_stored_history(node, req.location, req.chat,
                                                  usual ? std::nullopt : std::optional<fs::path>(file));
        if (!counts) return fail(counts.error());
        add(out.counts, *counts);
    }
    if (req.logs && logbook)
        if (auto removed = logbook->remove(std::nullopt); !removed) return fail(removed.error());

    // A view into the secret held by `req`, not a copy, so `req` must live until rekey returns.
    std::optional<std::string_view> passphrase;
    if (req.passphrase) passphrase = shell::secret_text(req.passphrase);
    // The data is gone by now, so the message says so before giving the reason, and the first
    // error is passed along with it.
    if (auto rekeyed = vault->rekey(passphrase); !rekeyed)
        return fail(Error(fmt::format("Deleted, but changing the storage key failed: {}", rekeyed.error().message()),
                          rekeyed.error()));
    return out;
}

PageJson counts_json(const store::WipeCounts& counts) {
    PageJson out = PageJson::object();
    out["messages"] = counts.messages;
    out["surveys"] = counts.surveys;
    out["positions"] = counts.positions;
    return out;
}

}  // namespace

// Checks run in the order below and the first problem is the one reported. {"chat": true} fails
// with "missing field `location`"; {"chat": true, "location": false} is accepted with logs and
// radio_nodes false.
Result<WipeRequest> read_wipe_request(const json& req) {
    if (!req.is_object()) return fail(meshtastic::json::invalid_type(req, "struct WipeRequest"));
    WipeRequest out;
    auto chat = flag_member(req, "chat", std::nullopt);
    if (!chat) return fail(chat.error());
    auto location = flag_member(req, "location", std::nullopt);
    if (!location) return fail(location.error());
    auto logs = flag_member(req, "logs", false);
    if (!logs) return fail(logs.error());
    auto radio_nodes = flag_member(req, "radioNodes", false);
    if (!radio_nodes) return fail(radio_nodes.error());
    out.chat = *chat;
    out.location = *location;
    out.logs = *logs;
    out.radio_nodes = *radio_nodes;
    // Absent and null both leave the secret null. An empty text does not: it makes a secret of no
    // bytes.
    if (auto it = req.find("passphrase"); it != req.end() && !it->is_null()) {
        if (!it->is_string()) return fail(meshtastic::json::invalid_type(*it, "a string"));
        // Borrowed by reference, so no further plain copy of the passphrase arises on its way into
        // SecretBytes.
        const auto& text = it->get_ref<const std::string&>();
        out.passphrase = std::make_shared<vault::SecretBytes>(
            vault::SecretBytes::copy_of(std::as_bytes(std::span(text.data(), text.size()))));
    }
    return out;
}

asio::awaitable<Answer> wipe_data(Invocation& call) {
    // Must come before the strings are wiped, since it copies the passphrase out of them. The
    // error is looked at after the wipe, so a refused request is cleared too.
    auto request = read_wipe_request(call.value(0));
    // The decoded copy of the payload held the passphrase in the clear.
    shell::wipe_strings(std::get<json>(call.args.at(0)));
    if (!request)
        co_return fail(fmt::format("invalid args `req` for command `{}`: {}", call.name, request.error().message()));
    const WipeRequest req = std::move(*request);
    auto mesh = call.handles.mesh;
    auto& state = call.app->state();

    auto vault = mesh->storage();
    if (!vault) co_return fail(vault.error());
    if ((*vault)->is_passphrase_mode()) {
        if (!req.passphrase) co_return fail(wrong_passphrase);
        // The full key derivation: kept off the scheduler.
        auto check = [vault = *vault, passphrase = req.passphrase] {
            return vault->check_passphrase(shell::secret_text(passphrase));
        };
        if (!co_await runtime::run_blocking(std::move(check))) co_return fail(wrong_passphrase);
    }

    // A survey or position source still at work could add locations while they are being deleted,
    // so both are ended first. A service that isn't registered is passed over.
    if (req.location) {
        if (auto surveys = state.get<Surveys>()) {
            auto ending = runtime::run_blocking([surveys] { surveys->end_survey(); });
            co_await std::move(ending);
        }
        if (auto positions = state.get<Positions>()) {
            for (auto source : position::position_sources) positions->stop_position_source(source);
            positions->publish_position_status();
        }
    }

    // Asked for again because the coroutine may have been suspended since the first time, and
    // storage may have been locked meanwhile.
    vault = mesh->storage();
    if (!vault) co_return fail(vault.error());
    if (!(*vault)->status().unlocked) co_return fail(unlock_first);

    // `req` is captured by reference: it lives in this coroutine's frame, which waits below for
    // the job's result. Moving the job to something not awaited here would leave the reference
    // dangling.
    auto job = [mesh, vault = *vault, logbook = state.get<Logbook>(), &req] {
        return wipe_stored(*mesh, vault, logbook, req);
    };
    auto wiped = co_await runtime::run_blocking(std::move(job));
    if (!wiped) co_return fail(wiped.error());

    // Runs after the stored data is gone, so an error from the radio doesn't mean that nothing was
    // deleted. Without a session the reset is left out and the command goes on.
    if (req.radio_nodes) {
        if (auto session = call.handles.radio->session()) {
            meshtastic::AdminMessage::PayloadVariant reset;
            reset.set_nodedb_reset() = true;
            auto sent = co_await (*session)->admin_request(std::nullopt, std::move(reset), false);
            if (!sent) co_return fail(sent.error());
        }
    }

    // Read after the wipe, so the page hears of the history open now; null says that none is.
    const auto open = mesh->history_node();
    json node = open ? json(*open) : json(nullptr);
    mesh->notify("history", json{{"node", node}});
    co_return counts_json(wiped->counts);
}

}  // namespace zorvi::app::dispatch
