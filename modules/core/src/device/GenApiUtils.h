#pragma once

#include <string>

#include "SpinnakerGenApi.h"

// Writing and reading GenICam nodes by name with an access check first. A null node, or one of
// another kind than the call needs, throws the camera SDK's null-pointer error before any check.
namespace qor::genapi_utils {

using Spinnaker::GenApi::INode;

// Returns when the node is write only or read-write; otherwise ExceptionImpl code 3
// "Node <name>is not available/writable".
void FailNonWritable(const INode* node);
// Returns when the node is read only or read-write; otherwise the same error.
void FailNonReadable(const INode* node);

// An enumeration's integer value, written with verification.
void TrySetProperty(INode* node, int value);
// A boolean, written with verification.
void TrySetProperty(INode* node, bool value);
// An enumeration entry's integer value.
void TryGetProperty(const INode* node, int& value);
// A string node's text.
void TryGetProperty(const INode* node, std::string& value);

} // namespace qor::genapi_utils
