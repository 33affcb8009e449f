#include "mesh/mesh.hpp"

namespace zorvi::mesh {

Mesh::Mesh(std::filesystem::path root, NotificationSink sink, MeshStorageOptions options)
    : storage_(std::make_shared<MeshStorage>(std::move(root), std::move(options))), sink_(std::move(sink)) {}

void Mesh::notify(std::string_view type, const nlohmann::json& data) const {
    if (sink_) sink_(type, data);
}

}  // namespace zorvi::mesh
