#pragma once

#include <ctime>
#include <string>

// The name a save command builds when it is given none: prefix + order number + "_" + serial
// number + "_" + year + "_" + month + "_" + day + "_" + hour + minute + second, every number
// without leading zeros (09:05:12 gives 9512). The two numbers come from the sensor's factory
// settings; a text that could lead the name out of the working directory ('/', "..", a control
// character) throws ExceptionImpl.
std::string TimeStampedFileName(const std::string& prefix, const std::string& orderNumber,
                                const std::string& serialNumber, const std::tm& localTime);

// Throws ExceptionImpl unless both numbers may be part of a file name in the working directory.
void RequireSafeFileNameParts(const std::string& orderNumber, const std::string& serialNumber);
