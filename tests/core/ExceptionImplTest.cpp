/*
 * Tests how an exception gets its code and text, and how an error of the camera library is turned
 * into one. A code selects a fixed text from a table, and any detail follows after a colon and a
 * space. Text given without a code is used as it stands, under the code Generic. Handlers may
 * catch the result through either base class.
 */
#include <gtest/gtest.h>

#include <string>

#include "FlyCapture2Error.h"
#include "core/ExceptionImpl.h"

using qor::ErrorType;
using qor::ExceptionImpl;

TEST(ExceptionImpl, FixedTextTableHoldsTheFirstTextOfEveryCode)
{
    const struct {
        ErrorType code;
        const char* text;
    } table[] = {
        {qor::CannotOpenSensorParameters, "Cannot open sensor parameters XML"},
        {qor::InvalidFileStructure, "Invalid file structure (Sensorparameters.xml)"},
        {qor::CommunicationError, "Error in communication part"},
        {qor::CannotConnect, "Cannot connect to device"},
        {qor::DeviceNotConnected, "Device is not connected"},
        {qor::DeviceNotCaptured, "Device is not captured"},
        {qor::ExposureAboveMaximum, "The exposure value is above maximum range"},
        {qor::GrabbingNotStarted, "Grabbing is not started"},
        {qor::StackGrabTimeout, "Failed to grab an image stack. Timeout exceeded"},
        {qor::DeprecatedImageStack, "Cannot load deprecated image stack (Database version conflict)"},
        {qor::DeviceIsNull, "Device cannot be NULL"},
        {qor::SensorDatabaseBlocked, "Cannot update sensor database. File is blocked or opened by another program"},
        {qor::SensorDatabaseNotFound, "Cannot find sensor database"},
        {qor::SensorSerialMismatch, "Invalid Sensor database! Sensor serial number mismatch"},
        {qor::InvalidSensorMode, "Invalid sensor mode"},
        {qor::SerialPortTimeout, "Serial port timeout"},
        {qor::SettingNotFound, "The setting requested has not been found"},
    };
    // The rows are 17 as well, so an entry added to the table without a row here makes the test
    // fail.
    EXPECT_EQ(ExceptionImpl::EXCEPTION_DESCRIPTIONS.size(), 17u);
    // Generic has no fixed text, which is why an exception made from that code alone has an empty
    // text.
    EXPECT_EQ(ExceptionImpl::EXCEPTION_DESCRIPTIONS.count(qor::Generic), 0u);
    for (const auto& row : table) {
        const ExceptionImpl error(row.code);
        EXPECT_EQ(error.type(), row.code);
        EXPECT_STREQ(error.what(), row.text);
        EXPECT_EQ(ExceptionImpl::FindDescription(row.code), row.text);
    }
}

TEST(ExceptionImpl, TextConstructorsBuildCodeAndText)
{
    const ExceptionImpl free("Frame load failed");
    EXPECT_EQ(free.type(), qor::Generic);
    EXPECT_STREQ(free.what(), "Frame load failed");

    const ExceptionImpl detailed(qor::SettingNotFound, "Section 'Processing' not found");
    EXPECT_EQ(detailed.type(), qor::SettingNotFound);
    // The fixed text comes first, so a handler sees the general cause even when the detail is
    // unclear.
    EXPECT_STREQ(detailed.what(), "The setting requested has not been found: Section 'Processing' not found");

    EXPECT_STREQ(ExceptionImpl(qor::Generic).what(), "");
}

TEST(ExceptionImpl, BothBasesAndDescriptionGiveTheSameText)
{
    try {
        throw ExceptionImpl(qor::CannotConnect, "camera 7");
    } catch (const std::exception& error) {
        // Casts sideways from one base to the other through the real object; if it did not have
        // both, the cast would throw std::bad_cast.
        const auto& asInterface = dynamic_cast<const qor::IException&>(error);
        // EXPECT_EQ compares C strings by address, so these two checks need the same buffer from
        // every call and not merely equal text.
        EXPECT_EQ(asInterface.description(), error.what());
        EXPECT_EQ(asInterface.what(), error.what());
        EXPECT_STREQ(error.what(), "Cannot connect to device: camera 7");
    }
}

TEST(ExceptionImpl, CheckFcErrorThrowsCode2OnlyForFailures)
{
    // A default-constructed library error stands for success and must pass through silently.
    EXPECT_NO_THROW(qor::CHECK_FC_ERROR(FlyCapture2::Error()));
    try {
        qor::CHECK_FC_ERROR(FlyCapture2::Error(FlyCapture2::ERROR_TIMEOUT, "Image timed out"));
        FAIL() << "no exception";
    } catch (const qor::IException& error) {
        // The library's own code is not carried over: even its time-out arrives as
        // CommunicationError, and only the description tells what happened.
        EXPECT_EQ(error.type(), qor::CommunicationError);
        EXPECT_STREQ(error.description(), "Error in communication part: Image timed out");
    }
}
