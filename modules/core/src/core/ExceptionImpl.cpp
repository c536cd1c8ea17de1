/*
 * Builds the library's exceptions from a plain text, an error code, a code with detail or a
 * FlyCapture2 error, and turns failed SDK results into throws. Texts for codes come from one
 * constant table filled during static initialisation, so codes can be looked up only after that.
 * The finished text is stored in the exception, and both of its text accessors return pointers
 * into it that last only as long as the exception does.
 */
#include "core/ExceptionImpl.h"

#include <utility>
#include <vector>

#include "FlyCapture2Error.h"

namespace qor {

namespace {

// Inserted in this order; an earlier text of a code wins over a later one.
std::map<ErrorType, std::string> BuildDescriptions()
{
    const std::vector<std::pair<ErrorType, const char*>> texts = {
        {CannotOpenSensorParameters, "Cannot open sensor parameters XML"},
        {CannotConnect, "Cannot connect to device"},
        {DeviceNotConnected, "Device is not connected"},
        {DeviceNotCaptured, "Device is not captured"},
        {ExposureAboveMaximum, "The exposure value is above maximum range"},
        {GrabbingNotStarted, "Grabbing is not started"},
        {StackGrabTimeout, "Failed to grab an image stack. Timeout exceeded"},
        {SensorDatabaseNotFound, "Cannot find sensor database"},
        {CommunicationError, "Error in communication part"},
        {DeprecatedImageStack, "Cannot load deprecated image stack (Database version conflict)"},
        {DeviceIsNull, "Device cannot be NULL"},
        {SensorDatabaseBlocked, "Cannot update sensor database. File is blocked or opened by another program"},
        {SensorDatabaseNotFound, "SensorDatabase does not exist"},
        {SensorSerialMismatch, "Invalid Sensor database! Sensor serial number mismatch"},
        {InvalidFileStructure, "Invalid file structure (Sensorparameters.xml)"},
        {SerialPortTimeout, "Serial port timeout"},
        {SettingNotFound, "The setting requested has not been found"},
        {InvalidSensorMode, "Invalid sensor mode"},
        {StackGrabTimeout, "Stack grabbing timeout"},
    };
    std::map<ErrorType, std::string> table;
    // insert leaves an existing key alone, so the order of the list decides:
    // SensorDatabaseNotFound keeps "Cannot find sensor database", and its second text is dropped.
    for (const auto& entry : texts)
        table.insert({entry.first, entry.second});
    return table;
}

} // namespace

const std::map<ErrorType, std::string> ExceptionImpl::EXCEPTION_DESCRIPTIONS = BuildDescriptions();

ExceptionImpl::ExceptionImpl(const std::string& text) : code_(Generic), text_(text) {}

ExceptionImpl::ExceptionImpl(ErrorType code) : code_(code), text_(FindDescription(code)) {}

// A code without a fixed text still gives a usable message, which then starts with ": " before the
// detail.
ExceptionImpl::ExceptionImpl(ErrorType code, const std::string& detail)
    : code_(code), text_(FindDescription(code) + ": " + detail)
{
}

ExceptionImpl::ExceptionImpl(const FlyCapture2::Error& error)
    : ExceptionImpl(CommunicationError, error.GetDescription())
{
}

std::string ExceptionImpl::FindDescription(ErrorType code)
{
    // Uses find because the table is const and an unknown code must give an empty text rather than
    // an exception.
    const auto found = EXCEPTION_DESCRIPTIONS.find(code);
    return found == EXCEPTION_DESCRIPTIONS.end() ? std::string() : found->second;
}

void CHECK_FC_ERROR(const FlyCapture2::Error& error)
{
    if (error != FlyCapture2::ERROR_OK)
        throw ExceptionImpl(error);
}

void CHECK_FC_ERROR(const FlyCapture2::Error& error, const std::string& context)
{
    // With the description "Timeout" and the context "start", the full text is "Error in
    // communication part: Timeout; start".
    if (error != FlyCapture2::ERROR_OK)
        throw ExceptionImpl(CommunicationError, std::string(error.GetDescription()) + "; " + context);
}

} // namespace qor
