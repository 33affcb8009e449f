/*
 * Binds every command name the page can call to the handles it needs, the arguments it takes and
 * the function that answers it. A function returning an awaitable is wrapped in async(), one that
 * returns its Answer directly in sync(). Handlers read arguments by their position in the row, not
 * by key: export_config has path at 0, format at 1 and passphrase at 2, and its body calls
 * text(0), text(1) and secret(2). The rows stand in byte order of their names, so "waypoint_send"
 * comes before "waypoints".
 */
#include "app/dispatch/dispatcher.hpp"

#include "app/dispatch/backup_commands.hpp"
#include "app/dispatch/channel_commands.hpp"
#include "app/dispatch/conn_test_commands.hpp"
#include "app/dispatch/desktop.hpp"
#include "app/dispatch/diagnostics_commands.hpp"
#include "app/dispatch/firmware_commands.hpp"
#include "app/dispatch/glue.hpp"
#include "app/dispatch/map_commands.hpp"
#include "app/dispatch/logbook_commands.hpp"
#include "app/dispatch/mesh_commands.hpp"
#include "app/dispatch/message_commands.hpp"
#include "app/dispatch/position_commands.hpp"
#include "app/dispatch/radio_commands.hpp"
#include "app/dispatch/scan_commands.hpp"
#include "app/dispatch/script_commands.hpp"
#include "app/dispatch/serial_commands.hpp"
#include "app/dispatch/settings_commands.hpp"
#include "app/dispatch/storage_commands.hpp"
#include "app/dispatch/wipe_command.hpp"
#include "app/dispatch/survey_commands.hpp"

namespace zorvi::app::dispatch {
namespace {

using H = HandleKind;
using K = ArgKind;
// Marks an argument the page may leave out. The handler has to ask before it reads one, with
// given() for plain values or by testing the secret it gets back. Leaving one out does not shift
// the others: share_channels tests given(0) and given(1) separately, so a payload holding only
// index 2 leaves `dest` empty and still reads 2 through i64(1). That is why an optional argument
// can stand before a required one, as `dest` does before `changes` in apply_changes.
constexpr bool opt = true;

// Handles in the order the body receives them, then the arguments by their payload keys.
const CommandSpec table[] = {
    {"accept_key", {H::mesh}, {{"node", K::uint32}}, sync(accept_key)},
    {"action_cli", {}, {{"dest", K::uint32, opt}, {"action", K::json}}, sync(action_cli)},
    {"app_info", {}, {}, sync(app_info)},
    {"apply_changes", {H::radio}, {{"dest", K::uint32, opt}, {"changes", K::json}}, async(apply_changes)},
    {"backup_now", {H::radio}, {{"passphrase", K::secret, opt}}, async(backup_now)},
    {"cli_commands", {H::radio}, {{"dest", K::uint32, opt}, {"changes", K::json}}, async(cli_commands)},
    {"connect", {H::radio, H::discovery}, {{"target", K::json}}, async(connect)},
    {"connection_test", {H::mesh, H::radio}, {{"plan", K::json}}, async(connection_test)},
    {"connection_test_cancel", {}, {}, sync(connection_test_cancel)},
    {"contact_add", {H::mesh, H::radio}, {{"url", K::string}, {"verified", K::boolean}}, async(contact_add)},
    {"contact_parse", {}, {{"url", K::string}}, sync(contact_parse)},
    {"contact_share", {H::mesh}, {{"node", K::uint32}}, sync(contact_share)},
    {"conversations", {H::mesh}, {}, sync(conversations)},
    {"delete_backup", {}, {{"name", K::string}}, sync(delete_backup)},
    {"delete_conversation", {H::mesh}, {{"conv", K::string}, {"passphrase", K::secret, opt}}, async(delete_conversation)},
    {"delivery", {H::mesh}, {{"packetId", K::uint32}}, sync(delivery)},
    {"delivery_history", {H::mesh}, {{"days", K::uint32}}, sync(delivery_history)},
    {"device_action", {H::radio}, {{"dest", K::uint32, opt}, {"action", K::json}}, async(device_action)},
    {"diag_compare", {H::mesh, H::radio}, {{"path", K::string}}, async(diag_compare)},
    {"diag_export", {H::mesh, H::radio}, {{"node", K::uint32}, {"days", K::uint32}, {"path", K::string}}, async(diag_export)},
    {"diagnostics_fix", {}, {{"id", K::string}}, async(diagnostics_fix)},
    {"diagnostics_run", {}, {}, async(diagnostics_run)},
    {"disconnect", {H::radio, H::discovery}, {}, async(disconnect)},
    {"exchange_keys", {H::radio}, {{"node", K::uint32}}, async(exchange_keys)},
    {"export_config", {H::radio}, {{"path", K::string}, {"format", K::string}, {"passphrase", K::secret, opt}}, async(export_config)},
    {"firmware_releases", {}, {}, async(firmware_releases)},
    {"flash_start", {H::discovery, H::radio}, {{"req", K::json}}, async(flash_start)},
    {"forget_node", {H::mesh}, {{"node", K::uint32}}, sync(forget_node)},
    {"get_extras", {H::radio}, {{"dest", K::uint32, opt}}, async(get_extras)},
    {"gpio_read", {H::radio}, {{"node", K::uint32}, {"mask", K::uint64}}, async(gpio_read)},
    {"gpio_ready", {H::radio}, {}, async(gpio_ready)},
    {"gpio_write", {H::radio}, {{"node", K::uint32}, {"pin", K::uint32}, {"value", K::uint32}}, async(gpio_write)},
    {"gps_ports", {H::discovery}, {}, sync(gps_ports)},
    {"hardware_list", {}, {}, async(hardware_list)},
    {"list_backups", {}, {}, sync(list_backups)},
    {"list_devices", {H::discovery}, {}, sync(list_devices)},
    {"list_nodes", {H::mesh}, {}, sync(list_nodes)},
    {"logbook_add", {H::logbook}, {{"lines", K::json}}, sync(logbook_add)},
    {"logbook_delete", {H::logbook}, {{"id", K::int64, opt}}, sync(logbook_delete)},
    {"logbook_read", {H::logbook}, {{"id", K::int64}}, sync(logbook_read)},
    {"logbook_set", {H::logbook}, {{"enabled", K::boolean}}, sync(logbook_set)},
    {"logbook_status", {H::logbook}, {}, sync(logbook_status)},
    {"map_cancel", {H::maps}, {}, sync(map_cancel)},
    {"map_delete", {H::maps}, {{"file", K::string}}, sync(map_delete)},
    {"map_download", {H::maps, H::build}, {{"area", K::json}, {"maxZoom", K::integer}, {"name", K::string}}, async(map_download)},
    {"map_estimate", {H::maps, H::build}, {{"area", K::json}, {"maxZoom", K::integer}}, async(map_estimate)},
    {"map_import", {H::maps}, {{"path", K::string}}, async(map_import)},
    {"map_list", {H::maps}, {}, sync(map_list)},
    {"mark_read", {H::mesh}, {{"conv", K::string}}, sync(mark_read)},
    {"messages", {H::mesh}, {{"conv", K::string}, {"before", K::int64, opt}, {"limit", K::uint32, opt}}, sync(messages)},
    {"mount_drive", {}, {{"blockDevice", K::string}}, async(mount_drive)},
    {"node_action", {H::mesh, H::radio}, {{"node", K::uint32}, {"action", K::string}}, async(node_action)},
    {"node_checks", {H::mesh, H::radio}, {{"node", K::uint32}}, async(node_checks)},
    {"packet_stats", {H::mesh}, {}, sync(packet_stats)},
    {"panic_wipe", {H::mesh, H::radio}, {{"resetRadio", K::boolean}}, async(panic_wipe)},
    {"parse_channel_url", {}, {{"url", K::string}}, sync(parse_channel_url)},
    {"position_error", {H::positions}, {{"source", K::json}, {"error", K::string}}, sync(position_error)},
    {"position_push", {H::positions}, {{"fix", K::json}}, sync(position_push)},
    {"position_set", {H::positions}, {{"source", K::json}, {"on", K::boolean}, {"port", K::string, opt}, {"baud", K::uint32, opt}}, async(position_set)},
    {"position_status", {H::positions}, {}, sync(position_status)},
    {"position_stop_all", {H::positions, H::surveys}, {}, sync(position_stop_all)},
    {"qr_svg", {}, {{"text", K::string}}, sync(qr_svg)},
    {"radio_checks", {H::mesh, H::radio}, {}, async(radio_checks)},
    {"radio_set_no_nodes", {H::radio}, {{"on", K::boolean}}, sync(radio_set_no_nodes)},
    {"radio_snapshot", {H::radio}, {}, async(radio_snapshot)},
    {"read_backup", {H::radio}, {{"path", K::string}, {"passphrase", K::secret, opt}, {"dest", K::uint32, opt}}, async(read_backup)},
    {"read_remote", {H::radio}, {{"node", K::uint32}}, async(read_remote)},
    {"release_targets", {}, {{"version", K::string}}, async(release_targets)},
    {"reprobe_device", {H::discovery}, {{"key", K::string}}, sync(reprobe_device)},
    {"request_info", {H::mesh, H::radio}, {{"node", K::uint32}, {"what", K::string}}, async(request_info)},
    {"run_command", {H::mesh, H::radio}, {{"line", K::string}, {"dryRun", K::boolean}}, async(run_command)},
    {"save_text", {}, {{"path", K::string}, {"text", K::string}}, async(save_text)},
    {"scan_ble", {}, {{"seconds", K::uint64, opt}}, async(scan_ble)},
    {"scan_network", {}, {{"seconds", K::uint64, opt}}, async(scan_network)},
    {"script_delete", {H::engine}, {{"id", K::string}}, async(script_delete)},
    {"script_dry_run", {H::engine}, {{"source", K::string}, {"perms", K::json}}, async(script_dry_run)},
    {"script_logs", {H::engine}, {{"id", K::string}}, async(script_logs)},
    {"script_save", {H::engine}, {{"script", K::json}}, async(script_save)},
    {"script_start", {H::engine}, {{"id", K::string}, {"enabled", K::boolean}, {"background", K::boolean, opt}}, async(script_start)},
    {"script_stop", {H::engine}, {{"id", K::string}}, async(script_stop)},
    {"scripts_list", {H::engine}, {}, async(scripts_list)},
    {"scripts_status", {H::engine}, {}, async(scripts_status)},
    {"search_messages", {H::mesh}, {{"query", K::string}}, sync(search_messages)},
    {"send_admin", {H::radio}, {{"msg", K::json}}, async(send_admin)},
    {"send_message", {H::mesh, H::radio}, {{"conv", K::string}, {"text", K::string}, {"replyId", K::uint32, opt}}, async(send_message)},
    {"send_raw_packet", {H::radio}, {{"packet", K::json}}, async(send_raw_packet)},
    {"send_reaction", {H::mesh, H::radio}, {{"conv", K::string}, {"replyId", K::uint32}, {"emoji", K::string}}, async(send_reaction)},
    {"send_to_radio", {H::radio}, {{"msg", K::json}}, async(send_to_radio)},
    {"serial_monitor_start", {H::serial_monitor, H::radio}, {{"port", K::string}, {"baud", K::uint32}}, async(serial_monitor_start)},
    {"serial_monitor_stop", {H::serial_monitor}, {}, sync(serial_monitor_stop)},
    {"serial_monitor_write", {H::serial_monitor}, {{"text", K::string}, {"newline", K::string, opt}}, sync(serial_monitor_write)},
    {"share_channels", {H::radio}, {{"dest", K::uint32, opt}, {"index", K::integer, opt}}, async(share_channels)},
    {"storage_set_passphrase", {H::mesh}, {{"passphrase", K::secret, opt}, {"current", K::secret, opt}}, async(storage_set_passphrase)},
    {"storage_set_retention", {H::mesh}, {{"days", K::uint32, opt}}, sync(storage_set_retention)},
    {"storage_status", {H::mesh}, {}, sync(storage_status)},
    {"storage_unlock", {H::mesh, H::radio, H::engine}, {{"passphrase", K::secret}}, async(storage_unlock)},
    {"store_forward_request", {H::mesh, H::radio}, {{"router", K::uint32}, {"channel", K::uint32}, {"minutes", K::uint32}}, async(store_forward_request)},
    {"store_forward_routers", {H::mesh}, {}, sync(store_forward_routers)},
    {"support_info", {H::radio, H::discovery}, {}, async(support_info)},
    {"survey_delete", {H::surveys, H::mesh}, {{"id", K::int64}}, sync(survey_delete)},
    {"survey_export", {H::mesh}, {{"id", K::int64}, {"format", K::string}}, sync(survey_export)},
    {"survey_rename", {H::mesh}, {{"id", K::int64}, {"name", K::string}}, sync(survey_rename)},
    {"survey_samples", {H::mesh}, {{"id", K::int64}}, sync(survey_samples)},
    {"survey_start", {H::surveys}, {{"kind", K::json}, {"name", K::string}, {"pingSecs", K::uint32, opt}}, async(survey_start)},
    {"survey_status", {H::surveys}, {}, sync(survey_status)},
    {"survey_stop", {H::surveys}, {}, sync(survey_stop)},
    {"surveys_list", {H::mesh}, {}, sync(surveys_list)},
    {"telemetry", {H::mesh}, {{"node", K::uint32}, {"since", K::int64}}, sync(telemetry)},
    {"telemetry_nodes", {H::mesh}, {}, sync(telemetry_nodes)},
    {"traceroute", {H::mesh, H::radio}, {{"node", K::uint32}}, async(traceroute)},
    {"traceroutes", {H::mesh}, {{"node", K::uint32}}, sync(traceroutes)},
    {"tray_set", {}, {{"on", K::boolean}}, sync(tray_set)},
    {"waypoint_delete", {H::mesh, H::radio}, {{"id", K::uint32}}, async(waypoint_delete)},
    {"waypoint_send", {H::mesh, H::radio}, {{"channel", K::uint32}, {"to", K::uint32, opt}, {"waypoint", K::json}}, async(waypoint_send)},
    {"waypoints", {H::mesh}, {}, sync(waypoints)},
    {"wipe_data", {H::mesh, H::radio}, {{"req", K::json}}, async(wipe_data)},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count updated, and it stays
// valid for the whole run because the table is static. Reordering the arguments of a row means
// changing the indices in its handler too, and the compiler will not notice a slip: diag_export
// reads node as u32(0) and days as u32(1), and since both are uint32, swapping the two entries
// would quietly exchange their values. Likewise a handler that dereferences call.handles.radio or
// call.handles.mesh needs that handle listed in its row.
std::span<const CommandSpec> command_table() { return table; }

}  // namespace zorvi::app::dispatch
