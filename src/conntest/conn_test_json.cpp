/*
 * Turns a connection test's packets and result into JSON, mostly by appending text to a string so
 * that the members come out in a fixed order. The small writers handle escaping and write null for
 * missing values; the larger ones put them together, and the code that joins two members writes
 * the comma between them.
 */
#include "conntest/conn_test.hpp"

#include <fmt/format.h>

namespace zorvi::conntest {
namespace {

void write_string(std::string& out, std::string_view text) {
    // Bytes that aren't valid UTF-8 are replaced; by default dump() would throw on them.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_key(std::string& out, std::string_view name) {
    write_string(out, name);
    out += ':';
}

template <class T>
void write_optional_number(std::string& out, const std::optional<T>& v) {
    if (v)
        out += fmt::format("{}", *v);
    else
        out += "null";
}

void write_optional_string(std::string& out, const std::optional<std::string>& v) {
    if (v)
        write_string(out, *v);
    else
        out += "null";
}

}  // namespace

nlohmann::ordered_json test_packet_value(const TestPacket& p) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    // These members, their names and their order match write_test_packet, so a change here belongs
    // there too.
    return {{"packetId", p.packet_id}, {"to", p.to},         {"outcome", p.outcome}, {"title", p.title},
            {"ms", opt(p.ms)},         {"hops", opt(p.hops)}, {"code", opt(p.code)}};
}

void write_test_packet(std::string& out, const TestPacket& p) {
    // Doubled braces are fmt's way of printing a single one.
    out += fmt::format("{{\"packetId\":{},\"to\":{},\"outcome\":", p.packet_id, p.to);
    write_string(out, p.outcome);
    out += ",\"title\":";
    write_string(out, p.title);
    out += ",\"ms\":";
    write_optional_number(out, p.ms);
    out += ",\"hops\":";
    write_optional_number(out, p.hops);
    out += ",\"code\":";
    write_optional_string(out, p.code);
    out += '}';
}

void write_test_packets(std::string& out, std::string_view name, const std::vector<TestPacket>& packets) {
    write_key(out, name);
    out += '[';
    // The comma goes before each packet but the first, so an empty list is written as [].
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i > 0) out += ',';
        write_test_packet(out, packets[i]);
    }
    out += ']';
}

void write_findings_field(std::string& out, const std::vector<diagnostics::Finding>& findings) {
    write_key(out, "findings");
    diagnostics::write_findings_json(findings, out);
}

std::string conn_test_result_json(const ConnTestResult& r) {
    std::string out = fmt::format("{{\"node\":{},\"started\":{},\"trace\":", r.node, r.started);
    out += r.trace ? r.trace->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : "null";
    out += ",\"traceError\":";
    write_optional_string(out, r.trace_error);
    out += ",\"previousRoute\":";
    // null means there is no changed route to show, while [] is an earlier route without relays;
    // {1, 2} becomes [1,2].
    if (r.previous_route)
        out += fmt::format("[{}]", fmt::join(*r.previous_route, ","));
    else
        out += "null";
    out += ',';
    write_test_packets(out, "packets", r.packets);
    out += ',';
    write_test_packets(out, "channelPackets", r.channel_packets);
    out += r.cancelled ? ",\"cancelled\":true," : ",\"cancelled\":false,";
    write_findings_field(out, r.findings);
    out += '}';
    return out;
}

}  // namespace zorvi::conntest
