#pragma once

#include <exception>

#include "Bundle/Utility/KEL.h"

namespace KEL {

// The failure of a buffer or queue helper, for the calling unit to catch. Unlike a thrown status, one that reaches an
// entry point answers kErr_Unknown.
class CAException : public std::exception {
public:
    explicit CAException(Status error) : mError(error) {}
    Status GetError() const { return mError; }

private:
    Status mError;
};

}  // namespace KEL
