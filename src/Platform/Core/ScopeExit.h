#pragma once

#include <utility>

#include "Platform/Core/Types.h"

namespace Cairn {

// Runs an action when the scope ends, however it ends, unless it was dismissed.
template <typename Action>
class ScopeExit : Pinned {
public:
    explicit ScopeExit(Action action) : mAction(std::move(action)) {}
    ~ScopeExit() {
        if (mArmed) mAction();
    }
    void Dismiss() { mArmed = false; }

private:
    Action mAction;
    bool mArmed = true;
};

}  // namespace Cairn
