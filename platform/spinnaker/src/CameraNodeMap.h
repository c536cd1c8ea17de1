#pragma once

#include <map>
#include <memory>
#include <string>

#include "SpinnakerGenApi.h"
#include "simcam/NodeStore.h"

namespace Spinnaker::detail {

// One of a simulated camera's node maps: a node object per node the camera implements, each
// reading and writing the camera's node store. A node the camera stops implementing is no longer
// handed out.
class CameraNodeMap : public GenApi::INodeMap {
public:
    CameraNodeMap(simcam::NodeStore& store, simcam::NodeMap map);
    ~CameraNodeMap() override;

    GenApi::INode* GetNode(const std::string& name) const override;

private:
    simcam::NodeStore& store_;
    std::map<std::string, std::unique_ptr<GenApi::INode>> nodes_;
};

} // namespace Spinnaker::detail
