#pragma once

// The ten long-lived handle types the commands receive, by the names the rest of the program uses.

#include "discovery/discovery.hpp"
#include "maps/maps.hpp"
#include "maps/plan.hpp"
#include "logbook/logbook.hpp"
#include "log_commands/serial_monitor.hpp"
#include "mesh/mesh.hpp"
#include "position/positions.hpp"
#include "radio/radio.hpp"
#include "script/engine/engine.hpp"
#include "survey/surveys.hpp"

namespace zorvi::app {

using Maps = maps::Maps;
using MapBuildCache = maps::MapBuildCache;
using Discovery = discovery::Discovery;
using Radio = radio::Radio;
using MeshStorage = mesh::MeshStorage;
using Logbook = logbook::Logbook;
using SerialMonitor = log_commands::SerialMonitor;
using Positions = position::Positions;
using PositionSource = position::PositionSource;
using Mesh = mesh::Mesh;
using Surveys = survey::Surveys;
using Engine = script::Engine;

}  // namespace zorvi::app
