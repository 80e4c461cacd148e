#pragma once

// What the app reads in an error of the Tillora library that the VureDudu driver hands on: the library
// makes its errors with a bare code, and the app is told the cause and what to do.

#include <string>

#include "platform/core/error.h"

namespace vendamo {

// The cause of a code of the library's domain and what the app does about it; every code the library
// names has a text (a family of codes shares one), any other code a text that names it.
std::string tilloraErrorDescription(long code);

// The error as the app receives it: an error of the library's domain without a description gets
// tilloraErrorDescription; any other error is handed on as it is. Domain and code never change.
vplatform::Error describedForApp(vplatform::Error error);

}  // namespace vendamo
