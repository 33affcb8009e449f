#include "app/dispatch/glue.hpp"

#include <qrcodegen.hpp>

#include <cmath>
#include <exception>

namespace zorvi::app::dispatch {

using nlohmann::json;

Result<std::string> qr_to_svg(const std::string& text) {
    try {
        auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
        constexpr int border = 4;
        const int size = qr.getSize() + 2 * border;
        std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 " +
                          std::to_string(size) + " " + std::to_string(size) +
                          "\" stroke=\"none\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n<path d=\"";
        for (int y = 0; y < qr.getSize(); ++y)
            for (int x = 0; x < qr.getSize(); ++x)
                if (qr.getModule(x, y))
                    svg += "M" + std::to_string(x + border) + "," + std::to_string(y + border) + "h1v1h-1z";
        svg += "\" fill=\"#000000\"/>\n</svg>\n";
        return svg;
    } catch (const std::exception&) {
        return fail("This text is too long for a QR code");
    }
}

Result<json> qr_svg(Invocation& call) {
    auto svg = qr_to_svg(call.text(0));
    if (!svg) return fail(svg.error());
    return json(std::move(*svg));
}

Result<json> list_devices(Invocation& call) { return call.handles.d->devices(); }

Result<json> reprobe_device(Invocation& call) {
    call.handles.d->reprobe(call.text(0));
    return json(nullptr);
}

Result<json> waypoints(Invocation& call) { return call.handles.mesh->waypoints(); }

Result<json> store_forward_routers(Invocation& call) { return call.handles.mesh->store_forward_routers(); }

json delivery_stats_json(const placeholder::DeliveryStats& s) {
    json errors = json::array();
    for (const auto& [error, count] : s.errors) errors.push_back(json::array({error, count}));
    json days = json::array();
    for (const auto& d : s.days) days.push_back(json::array({d.day, d.first, d.second}));
    json hops = s.hops_away ? json(*s.hops_away) : json(nullptr);
    json snr = s.snr && std::isfinite(*s.snr) ? json(*s.snr) : json(nullptr);
    return {{"node", s.node},
            {"tally",
             {{"sent", s.sent},
              {"confirmed", s.confirmed},
              {"unconfirmed", s.unconfirmed},
              {"failed", s.failed},
              {"waiting", s.waiting},
              {"errors", std::move(errors)}}},
            {"lastSent", s.last_sent},
            {"days", std::move(days)},
            {"hopsAway", std::move(hops)},
            {"snr", std::move(snr)},
            {"oneWay", s.one_way}};
}

Result<json> delivery_history(Invocation& call) {
    auto stats = call.handles.mesh->delivery_stats(call.u32(0));
    if (!stats) return fail(stats.error());
    json out = json::array();
    for (const auto& s : *stats) out.push_back(delivery_stats_json(s));
    return out;
}

Result<json> radio_set_no_nodes(Invocation& call) {
    call.handles.radio->set_no_nodes(call.flag(0));
    return json(nullptr);
}

}  // namespace zorvi::app::dispatch
