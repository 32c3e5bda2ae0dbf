#pragma once

// A unit's scopes and their elements. An element of the input or output scope is a bus.

#include <memory>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Unit.h"

namespace KEL::Unit {

class KELUBase;

class KELUElement : Pinned {
public:
    KELUElement(KELUBase& unit, UInt32 index) : mUnit(unit), mIndex(index) {}
    virtual ~KELUElement() = default;

    UInt32 GetIndex() const { return mIndex; }
    const Ref<String>& GetName() const { return mName; }
    void SetName(Ref<String> name) { mName = std::move(name); }

    FourCC GetMediaType() const { return mCurrentMediaType; }
    void SetMediaType(FourCC type) { mCurrentMediaType = type; }
    // Also the type that the element goes back to when it is disconnected.
    void FixMediaType(FourCC type) { mBaseMediaType = mCurrentMediaType = type; }

protected:
    void RestoreBaseMediaType() { mCurrentMediaType = mBaseMediaType; }

    KELUBase& mUnit;

private:
    const UInt32 mIndex;
    Ref<String> mName;
    FourCC mBaseMediaType = kMediaType_Any;
    FourCC mCurrentMediaType = kMediaType_Any;
};

class KELUIOElement : public KELUElement {
public:
    using KELUElement::KELUElement;

    bool IsConnected() const { return mConnected; }

    // Of the last buffer that passed, and whether it differed from the one before.
    Ref<OrbFormatDescription> CopyFormatDescription() const { return mFormatDescription; }
    bool FormatChanged() const { return mFormatChanged; }
    void UpdateFormatDescription(const OrbSampleBuffer* buffer, Scope scope) {
        mFormatChanged = buffer && buffer->GetFormatDescription() != mFormatDescription.Get() &&
                         TakeFormatDescription(buffer->GetFormatDescription(), scope);
    }

protected:
    bool mConnected = false;

private:
    // Keeps a description that differs from the one kept, and tells the unit; false for an equal one.
    bool TakeFormatDescription(OrbFormatDescription* format, Scope scope);

    Ref<OrbFormatDescription> mFormatDescription;
    bool mFormatChanged = false;
};

class KELUInputElement final : public KELUIOElement {
public:
    enum class Kind { None, Connection, Callback };

    using KELUIOElement::KELUIOElement;

    Kind GetKind() const { return mKind; }
    void SetConnection(const CairnUnitConnection& connection);
    void SetInputCallback(CairnRenderCallback callback);
    void Disconnect();

    UInt32 GetRetryLimit() const { return mRetryLimit; }
    void SetRetryLimit(UInt32 limit) { mRetryLimit = limit; }

    // Renders the unit upstream, or calls the callback, on this thread. Throws its failure.
    Ref<OrbSampleBuffer> PullInput(UInt32 bus, UInt32 flags, UInt32& ioFlags);

private:
    Kind mKind = Kind::None;
    CairnUnitConnection mConnection;
    CairnRenderCallback mSource;  // the callback, or the upstream render entry with its unit
    UInt32 mRetryLimit = 0;
};

class KELUOutputElement final : public KELUIOElement {
public:
    using KELUIOElement::KELUIOElement;

    void SetConnected(bool connected);
};

class KELUElementCreator {
public:
    virtual ~KELUElementCreator() = default;
    virtual std::unique_ptr<KELUElement> CreateElement(Scope scope, UInt32 index) = 0;
};

class KELUScope {
public:
    KELUScope(KELUElementCreator& creator, Scope scope) : mCreator(creator), mScope(scope) {}

    Scope GetScope() const { return mScope; }
    UInt32 GetNumberOfElements() const { return static_cast<UInt32>(mElements.size()); }
    void SetNumberOfElements(UInt32 count);

    KELUElement* GetElement(UInt32 index) const { return index < mElements.size() ? mElements[index].get() : nullptr; }
    KELUElement& SafeGetElement(UInt32 index) const {
        Require(index < mElements.size(), kCairnErr_InvalidElement);
        return *mElements[index];
    }

    // The names of the saved state: a dictionary by element index under the scope's number.
    bool HasElementWithName() const;
    void AddElementNamesToDict(Dictionary& namesByScope) const;
    // True when the scope had to grow for them.
    bool RestoreElementNames(const Dictionary& namesByScope);

private:
    KELUElementCreator& mCreator;
    Scope mScope;
    std::vector<std::unique_ptr<KELUElement>> mElements;
};

}  // namespace KEL::Unit
