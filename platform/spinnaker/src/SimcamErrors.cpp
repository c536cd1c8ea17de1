/*
 * Translates the simulated camera's status codes into the SDK's exceptions. Both Check overloads
 * return normally on success and otherwise throw an Exception whose message contains the caller's
 * text, so calling code can wrap a store or camera call in Check and continue as if it had
 * succeeded. One overload takes camera statuses, the other node statuses.
 */
#include "SimcamErrors.h"

#include "SpinnakerException.h"

namespace Spinnaker::detail {

void Check(simcam::Status status, const std::string& operation)
{
    switch (status) {
    case simcam::Status::Ok:
    // Incomplete counts as success here, so a caller that must tell it from Ok has to inspect the
    // status itself.
    case simcam::Status::Incomplete:
        return;
    case simcam::Status::NotConnected:
        throw Exception(SPINNAKER_ERR_NOT_AVAILABLE, operation + ": the camera is not connected or has gone away");
    case simcam::Status::Failed:
        throw Exception(SPINNAKER_ERR_IO, operation + ": the camera failed");
    case simcam::Status::InvalidArgument:
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, operation + ": refused by the camera");
    case simcam::Status::AlreadyCapturing:
        throw Exception(SPINNAKER_ERR_RESOURCE_IN_USE, operation + ": the camera is already streaming");
    case simcam::Status::NotCapturing:
        throw Exception(SPINNAKER_ERR_ABORT, operation + ": acquisition is not running");
    case simcam::Status::Timeout:
        throw Exception(SPINNAKER_ERR_TIMEOUT, operation + ": timed out");
    }
    // Without a default case, a status not listed above falls through to this general error
    // instead of passing as success.
    throw Exception(SPINNAKER_ERR_ERROR, operation + ": unknown camera error");
}

// The node's name goes into the message: OutOfRange for "Width" throws SPINNAKER_ERR_OUT_OF_RANGE
// with "Node Width: value out of range".
void Check(simcam::NodeStatus status, const std::string& node)
{
    switch (status) {
    case simcam::NodeStatus::Ok:
        return;
    case simcam::NodeStatus::NotImplemented:
        throw Exception(SPINNAKER_ERR_NOT_AVAILABLE, "Node " + node + " is not implemented");
    case simcam::NodeStatus::NotAccessible:
        throw Exception(SPINNAKER_ERR_ACCESS, "Node " + node + " is not accessible now");
    case simcam::NodeStatus::WrongKind:
        throw Exception(SPINNAKER_ERR_INVALID_PARAMETER, "Node " + node + " holds another kind of value");
    case simcam::NodeStatus::OutOfRange:
        throw Exception(SPINNAKER_ERR_OUT_OF_RANGE, "Node " + node + ": value out of range");
    case simcam::NodeStatus::NotConnected:
        // Same code as NotImplemented, so only the message tells a lost camera from a missing
        // node.
        throw Exception(SPINNAKER_ERR_NOT_AVAILABLE, "Node " + node + ": the camera is not connected or has gone away");
    case simcam::NodeStatus::Failed:
        throw Exception(SPINNAKER_ERR_IO, "Node " + node + ": the camera failed");
    }
    throw Exception(SPINNAKER_ERR_ERROR, "Node " + node + ": unknown camera error");
}

} // namespace Spinnaker::detail
