/*
 * Checks the path from a typed setting name to its schema field: text is split at dots, each part
 * is converted to snake case, and the result is looked up among the config, module or channel
 * settings. describe flattens a resolved field to one line so that a table can cover scope, name,
 * kind and flags together. The remaining tests take the steps one by one: the splitting, the name
 * conversions, the section listings, the JSON of a module section, and the schema object shared
 * between threads.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "meshtastic/module_config.codec.hpp"
#include "script/schema/names.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/setting_schema.hpp"

namespace zorvi::script {
namespace {

// "scope display_name kind[ repeated][ flags(n)]", or "none".
std::string describe(const std::optional<SettingField>& f) {
    if (!f) return "none";
    // Indexed by the numeric value of the scope, so the order here must follow the enumerators;
    // the kinds below depend on FieldKind::Type in the same way.
    static constexpr const char* scopes[] = {"config", "module", "channel"};
    static constexpr const char* kinds[] = {"Bool", "Int", "Float", "Text", "Bytes", "Enum", "Message"};
    std::string s = std::string(scopes[static_cast<int>(f->scope)]) + " " + f->display_name() + " " +
                    kinds[f->kind.type];
    // The value count and first name show that the right enum was attached, not just some enum.
    // at(0) throws if the enum has no values, so a field that lost them cannot pass quietly.
    if (f->kind.type == FieldKind::Enum)
        s += "(" + std::to_string(f->kind.values.size()) + " from " + f->kind.values.at(0).first + ")";
    if (f->kind.type == FieldKind::Message) s += "(" + f->kind.type_name + ")";
    if (f->repeated) s += " repeated";
    if (f->flags) s += " flags(" + std::to_string(f->flags->size()) + ")";
    return s;
}

// One typed path and its expected describe text; channel selects which of the two resolvers reads
// it.
struct PathCase {
    const char* text;
    bool channel;
    const char* expected;
};

TEST(SettingPath, ResolvesAsTyped) {
    const PathCase cases[] = {
        {"lora.modem_preset", false, "config lora.modem_preset Enum(17 from LONG_FAST)"},
        {"lora.modemPreset", false, "config lora.modem_preset Enum(17 from LONG_FAST)"},
        {"Lora.modemPreset", false, "config lora.modem_preset Enum(17 from LONG_FAST)"},
        {"LoRa.modemPreset", false, "none"},  // its section reads lo_ra
        {"LORA.region", false, "none"},
        {"lora", false, "none"},
        {"lora.", false, "none"},
        {"lora..region", false, "none"},
        {"", false, "none"},
        {"version.x", false, "none"},
        {"device_ui.theme", false, "none"},
        {"lora.region.x", false, "none"},  // an enum is not a group
        {"mqtt.enabled", false, "module mqtt.enabled Bool"},
        {"canned_message.enabled", false, "module canned_message.enabled Bool"},
        {"cannedMessage.enabled", false, "module canned_message.enabled Bool"},
        {"position.positionFlags", false, "config position.position_flags Int flags(11)"},
        {"network.enabled_protocols", false, "config network.enabled_protocols Int flags(2)"},
        {"position.gps_mode", false, "config position.gps_mode Enum(3 from DISABLED)"},
        {"network.ipv4_config.ip", false, "config network.ipv4_config.ip Int"},
        {"network.ipv4Config.dns", false, "config network.ipv4_config.dns Int"},
        {"network.ipv4_config", false, "config network.ipv4_config Message(.meshtastic.Config.NetworkConfig.IpV4Config)"},
        {"network.ipv4_config.nothing", false, "none"},
        {"lora.ignore_incoming", false, "config lora.ignore_incoming Int repeated"},
        {"lora.frequencyOffset", false, "config lora.frequency_offset Float"},
        {"network.wifiSsid", false, "config network.wifi_ssid Text"},
        {"security.public_key", false, "config security.public_key Bytes"},
        {"psk", true, "channel channel.psk Bytes"},
        {"uplinkEnabled", true, "channel channel.uplink_enabled Bool"},
        {"module_settings.position_precision", true, "channel channel.module_settings.position_precision Int"},
        {"moduleSettings.isMuted", true, "channel channel.module_settings.is_muted Bool"},
        {"module_settings", true, "channel channel.module_settings Message(.meshtastic.ModuleSettings)"},
        {"nothing", true, "none"},
        {"name.x", true, "none"},
        {"", true, "none"},
        {"lora.region", true, "none"},
    };
    for (const auto& c : cases) {
        // The resolvers do not fall back on each other: lora.region names a config setting, yet
        // gives none when read as a channel path.
        const auto field = c.channel ? resolve_channel_path(c.text) : resolve_setting_path(c.text);
        EXPECT_EQ(describe(field), c.expected) << c.text;
    }
    // describe prints only the joined display name, so the separate section and path are checked
    // here. A channel path is typed without a section, and the resolver fills in "channel".
    const auto psk = resolve_channel_path("psk");
    ASSERT_TRUE(psk);
    EXPECT_EQ(psk->section, "channel");
    EXPECT_EQ(psk->path, std::vector<std::string>{"psk"});
    const auto ip = resolve_setting_path("network.ipv4Config.ip");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->section, "network");
    // The path leaves out the section and holds the converted names, so ipv4Config is stored as
    // ipv4_config. The outer parentheses keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(ip->path, (std::vector<std::string>{"ipv4_config", "ip"}));
}

TEST(SettingPath, SplitsAtEveryDotKeepingEmptyParts) {
    using Parts = std::vector<std::string>;
    // Parts{""} is a list of one empty string, not an empty list: n dots always give n + 1 parts,
    // even for n = 0.
    EXPECT_EQ(split_setting_path(""), Parts{""});
    EXPECT_EQ(split_setting_path("lora."), (Parts{"lora", ""}));
    // Three dots give four parts, and the case conversion applies to each part after the split, so
    // bC becomes b_c.
    EXPECT_EQ(split_setting_path(".a..bC"), (Parts{"", "a", "", "b_c"}));
    EXPECT_EQ(split_setting_path("Lora.modemPreset"), (Parts{"lora", "modem_preset"}));
}

struct NameCase {
    const char* from;
    const char* to;
};

TEST(SettingNames, CamelToSnake) {
    const NameCase cases[] = {
        {"modemPreset", "modem_preset"}, {"Lora", "lora"},         {"LoRa", "lo_ra"},
        {"PDOP", "p_d_o_p"},             {"already_snake", "already_snake"},
        {"ipv4Config", "ipv4_config"},   {"", ""},                 {"éA9", "é_a9"},
    };
    // A capital is lowered and gets an underscore before it unless it comes first: Lora gives
    // lora, but LoRa gives lo_ra. Runs of capitals are not kept together, and a digit adds no
    // underscore.
    for (const auto& c : cases) EXPECT_EQ(camel_to_snake(c.from), c.to) << c.from;
}

TEST(SettingNames, SnakeToCamel) {
    const NameCase cases[] = {
        {"modem_preset", "modemPreset"}, {"ignore_mqtt", "ignoreMqtt"}, {"a__b", "aB"},
        {"_x", "X"},                     {"trailing_", "trailing"},     {"ipv4_config", "ipv4Config"},
        {"a_1b", "a1b"},                 {"x_é", "xÉ"},                 {"neighbor_ınfo", "neighborInfo"},
        {"", ""},
    };
    // Underscores are dropped and the next character is raised, beyond ASCII too: x_é gives xÉ,
    // and a dotless ı becomes a plain I. A digit has no upper case, so a_1b gives a1b and the
    // place of the underscore is lost.
    for (const auto& c : cases) EXPECT_EQ(snake_to_camel(c.from), c.to) << c.from;
    EXPECT_EQ(camel_to_snake("ignoreMqtt"), "ignore_mqtt");
}

TEST(SettingSchema, SectionPathsInSchemaOrder) {
    const auto lora = section_setting_paths("lora");
    // Must stop the test when it fails, because the next check forms begin() + 3.
    ASSERT_GE(lora.size(), 3u);
    EXPECT_EQ(std::vector(lora.begin(), lora.begin() + 3),
              (std::vector<std::string>{"lora.use_preset", "lora.modem_preset", "lora.bandwidth"}));
    EXPECT_EQ(section_setting_paths("canned_message").front(), "canned_message.rotary1_enabled");
    EXPECT_TRUE(section_setting_paths("version").empty());
    EXPECT_TRUE(section_setting_paths("nothing").empty());
    EXPECT_TRUE(section_setting_paths("cannedMessage").empty());  // callers convert first
}

TEST(SettingSchema, ModuleSectionJsonTakesTheFirstHolder) {
    using meshtastic::ModuleConfig;
    std::vector<ModuleConfig> configs(3);
    configs[0].payload_variant.set_canned_message().inputbroker_event_cw = 9999;  // no JSON form
    configs[1].payload_variant.set_mqtt().address = "mqtt.example";
    configs[2].payload_variant.set_canned_message().enabled = true;
    // configs[0] is the first to hold canned_message, but its one set field yields no JSON, so the
    // search goes on past the mqtt entry to configs[2].
    EXPECT_EQ(module_section_json(configs, "canned_message").dump(), R"({"enabled":true})");
    EXPECT_EQ(module_section_json(configs, "mqtt").dump(), R"({"address":"mqtt.example"})");
    // No holder, like an empty list of configs, gives an empty object and not null.
    EXPECT_EQ(module_section_json(configs, "range_test").dump(), "{}");
    EXPECT_EQ(module_section_json({}, "mqtt").dump(), "{}");
}

// Run alone by CTest, so the 16 threads make the first request together.
TEST(SettingSchema, SixteenFirstCallersShareOneIndex) {
    constexpr int kThreads = 16;
    // The count must equal the number of threads that arrive: with fewer arrivals they would wait
    // for ever and the joins below would never return.
    std::barrier start(kThreads);
    std::vector<const SettingSchema*> seen(kThreads);
    // Each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<const void*> messages(kThreads), enums(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &setting_schema();
            // The storage addresses are taken as well as the object's own, so a table rebuilt
            // inside the same object during the race would show as a differing pointer.
            messages[i] = seen[i]->messages().data();
            enums[i] = seen[i]->enums().data();
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(messages[i], messages[0]);
        EXPECT_EQ(enums[i], enums[0]);
    }
    EXPECT_EQ(seen[0], &meshtastic::embedded_schema());  // a view, not a second decode
    // Shows that the shared object can answer a look-up, which equal addresses alone would not.
    EXPECT_NE(seen[0]->find_message(kLocalConfig), nullptr);
}

}  // namespace
}  // namespace zorvi::script
