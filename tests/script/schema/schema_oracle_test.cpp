// The setting look-ups against libprotobuf's descriptors of the same schema files: a misread or
// stale embedded schema shows up as a disagreement.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "meshtastic/channel.pb.h"
#include "meshtastic/localonly.pb.h"
#include "script/schema/names.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/setting_schema.hpp"

namespace zorvi::script {
namespace {

namespace pb = google::protobuf;

FieldKind::Type expected_kind(const pb::FieldDescriptor& f) {
    switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL: return FieldKind::Bool;
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64: return FieldKind::Int;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return FieldKind::Float;
    case pb::FieldDescriptor::CPPTYPE_STRING:
        return f.type() == pb::FieldDescriptor::TYPE_BYTES ? FieldKind::Bytes : FieldKind::Text;
    case pb::FieldDescriptor::CPPTYPE_ENUM: return FieldKind::Enum;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return FieldKind::Message;
    }
    return FieldKind::Float;
}

EnumValues values_of(const pb::EnumDescriptor& e) {
    EnumValues out;
    for (int i = 0; i < e.value_count(); ++i) out.emplace_back(e.value(i)->name(), e.value(i)->number());
    return out;
}

// Checks the field that `resolved` gave for `path` against libprotobuf's, then every field below
// it. Returns how many fields were compared.
// Paths whose JSON name does not read back to the schema name.
std::vector<std::string> one_way;

int compare_field(const std::optional<SettingField>& resolved, const std::string& path, const pb::FieldDescriptor& f,
                  bool channel) {
    if (!resolved) {
        ADD_FAILURE() << path << " does not resolve";
        return 0;
    }
    EXPECT_EQ(resolved->kind.type, expected_kind(f)) << path;
    EXPECT_EQ(resolved->repeated, f.is_repeated()) << path;
    if (f.enum_type()) {
        EXPECT_EQ(resolved->kind.values, values_of(*f.enum_type())) << path;
    }
    if (f.message_type()) {
        EXPECT_EQ(resolved->kind.type_name, "." + f.message_type()->full_name()) << path;
    }
    // The JSON member names of the settings come from snake_to_camel, and names read back from
    // camel_to_snake, which cannot restore an underscore before a digit.
    EXPECT_EQ(snake_to_camel(f.name()), f.json_name()) << path;
    if (camel_to_snake(f.json_name()) != f.name()) one_way.push_back(path);
    int compared = 1;
    if (const auto* m = f.message_type()) {
        for (int i = 0; i < m->field_count(); ++i) {
            const std::string below = path + "." + m->field(i)->name();
            compared += compare_field(channel ? resolve_channel_path(below) : resolve_setting_path(below), below,
                                      *m->field(i), channel);
        }
    }
    return compared;
}

void compare_sections(const pb::Descriptor& local) {
    for (int i = 0; i < local.field_count(); ++i) {
        const pb::FieldDescriptor& section = *local.field(i);
        EXPECT_EQ(snake_to_camel(section.name()), section.json_name());
        const pb::Descriptor* message = section.message_type();
        std::vector<std::string> expected;
        for (int j = 0; message && j < message->field_count(); ++j)
            expected.push_back(section.name() + "." + message->field(j)->name());
        EXPECT_EQ(section_setting_paths(section.name()), expected) << section.name();
        for (const auto& path : expected) {
            const auto* f = message->FindFieldByName(path.substr(section.name().size() + 1));
            compare_field(resolve_setting_path(path), path, *f, false);
        }
    }
}

TEST(SchemaOracle, SectionsAndFieldsAgreeWithLibprotobuf) {
    const auto* config = ::meshtastic::LocalConfig::descriptor();
    const auto* modules = ::meshtastic::LocalModuleConfig::descriptor();
    ASSERT_EQ(config->field_count(), 9);
    ASSERT_EQ(modules->field_count(), 18);
    one_way.clear();
    compare_sections(*config);
    compare_sections(*modules);
    EXPECT_EQ(one_way, std::vector<std::string>{"display.use_12h_clock"});
    // A section that LocalConfig names is never looked for among the modules.
    const auto version = resolve_setting_path("version.x");
    EXPECT_FALSE(version);
}

TEST(SchemaOracle, ChannelFieldsAgreeWithLibprotobuf) {
    const auto* channel = ::meshtastic::ChannelSettings::descriptor();
    int compared = 0;
    one_way.clear();
    for (int i = 0; i < channel->field_count(); ++i) {
        const pb::FieldDescriptor& f = *channel->field(i);
        compared += compare_field(resolve_channel_path(f.name()), f.name(), f, true);
    }
    EXPECT_GT(compared, channel->field_count());  // the module settings were walked into
    EXPECT_TRUE(one_way.empty());
}

TEST(SchemaOracle, FlagTablesComeFromTheSchemaEnums) {
    for (const auto& row : kBitFlagFields) {
        const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(row.enum_name.substr(1)));
        ASSERT_NE(e, nullptr) << row.enum_name;
        const auto field = resolve_setting_path(row.display_name);
        ASSERT_TRUE(field) << row.display_name;
        EXPECT_EQ(field->kind.type, FieldKind::Int);
        ASSERT_TRUE(field->flags) << row.display_name;
        EXPECT_EQ(*field->flags, values_of(*e)) << row.display_name;
    }
}

}  // namespace
}  // namespace zorvi::script
