#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeSerialPort.h"
#include "support/StubDevice.h"

namespace qortest {

// A device of a given vendor over a fake board link. For the Spinnaker vendor it stands in for
// the network link's own operations and records the numbered commands with their values.
class LinkedDevice : public StubDevice {
public:
    explicit LinkedDevice(qor::SerialPort::DeviceVendor vendor, SettingHandlers handlers = {})
        : StubDevice(vendor, std::move(handlers))
    {
        SetSerialPort(link);
    }

    using DeviceImpl::AutoExposureSetting;
    using DeviceImpl::CheckExposureTime;
    using DeviceImpl::DeliverFrame;
    using DeviceImpl::HasFrameListener;

    const std::shared_ptr<FakeSerialPort> link = std::make_shared<FakeSerialPort>();
    std::vector<std::pair<Command, std::string>> networkCommands;
    std::vector<std::string> networkQueries;
    BoardReply networkReply{BoardStatus::Ok, "answer"};
    bool overheated = false;

protected:
    BoardReply SendNetworkCommand(Command command, const std::string& value) override
    {
        networkCommands.emplace_back(command, value);
        return networkReply;
    }
    BoardReply ReadNetworkBoard(Bytes& command, std::string& answer) override
    {
        networkQueries.emplace_back(command.begin(), command.end());
        answer = networkReply.answer;
        return networkReply;
    }
    bool NetworkBoardOverheated() const override { return overheated; }
};

} // namespace qortest
