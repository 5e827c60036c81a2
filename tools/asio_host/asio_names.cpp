/*
 * Turns ASIO error codes and sample types into text through two stateless switches. Error names
 * come back as std::string because an unlisted code has its text built on the spot, while sample
 * type names are literals that stay valid for the whole run and need no freeing. Neither function
 * fails: each has a default for values it does not list.
 */
#include "asio_names.h"

#include <cstdio>

namespace krt::host {

std::string AsioErrorName(ASIOError e) {
    switch (e) {
        case ASE_OK:
            return "ASE_OK";
        case ASE_SUCCESS:
            return "ASE_SUCCESS";
        case ASE_NotPresent:
            return "ASE_NotPresent";
        case ASE_HWMalfunction:
            return "ASE_HWMalfunction";
        case ASE_InvalidParameter:
            return "ASE_InvalidParameter";
        case ASE_InvalidMode:
            return "ASE_InvalidMode";
        case ASE_SPNotAdvancing:
            return "ASE_SPNotAdvancing";
        case ASE_NoClock:
            return "ASE_NoClock";
        case ASE_NoMemory:
            return "ASE_NoMemory";
        default: {
            char buf[32];
            // A 32-bit value needs at most 11 characters, so with "error " and the terminator 18
            // of the 32 bytes are used.
            snprintf(buf, sizeof buf, "error %ld", static_cast<long>(e));
            return buf;
        }
    }
}

const char* SampleTypeName(ASIOSampleType t) {
    switch (t) {
        case ASIOSTInt16MSB:
            return "Int16MSB";
        case ASIOSTInt24MSB:
            return "Int24MSB";
        case ASIOSTInt32MSB:
            return "Int32MSB";
        case ASIOSTFloat32MSB:
            return "Float32MSB";
        case ASIOSTFloat64MSB:
            return "Float64MSB";
        case ASIOSTInt16LSB:
            return "Int16LSB";
        case ASIOSTInt24LSB:
            return "Int24LSB";
        case ASIOSTInt32LSB:
            return "Int32LSB";
        case ASIOSTFloat32LSB:
            return "Float32LSB";
        case ASIOSTFloat64LSB:
            return "Float64LSB";
        default:
            return "other";
    }
}

}  // namespace krt::host
