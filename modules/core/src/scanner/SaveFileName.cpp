#include "scanner/SaveFileName.h"

#include "core/ExceptionImpl.h"
#include "settings/SensorDB.h"

std::string TimeStampedFileName(const std::string& prefix, const std::string& orderNumber,
                                const std::string& serialNumber, const std::tm& localTime)
{
    RequireSafeFileNameParts(orderNumber, serialNumber);
    const auto number = [](int value) { return std::to_string(value); };
    return prefix + orderNumber + "_" + serialNumber + "_" + number(localTime.tm_year + 1900) + "_" +
           number(localTime.tm_mon + 1) + "_" + number(localTime.tm_mday) + "_" + number(localTime.tm_hour) +
           number(localTime.tm_min) + number(localTime.tm_sec);
}

void RequireSafeFileNameParts(const std::string& orderNumber, const std::string& serialNumber)
{
    if (!qor::SensorDB::IsSafeFileNamePart(orderNumber) || !qor::SensorDB::IsSafeFileNamePart(serialNumber))
        throw qor::ExceptionImpl("The order or serial number cannot be part of a file name");
}
