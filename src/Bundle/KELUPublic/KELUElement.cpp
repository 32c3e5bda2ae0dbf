#include "Bundle/KELUPublic/KELUElement.h"

#include <algorithm>
#include <charconv>

#include "Bundle/KELUPublic/KELUBase.h"

namespace KEL::Unit {
namespace {

Key NumberKey(UInt32 number) {
    return Key(std::to_string(number));
}

std::optional<UInt32> ParseIndex(const std::string& text) {
    SInt32 index = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, index);
    if (error != std::errc() || stop != end || index < 0) return std::nullopt;
    return index;
}

}  // namespace

bool KELUIOElement::TakeFormatDescription(OrbFormatDescription* format, Scope scope) {
    if (Equal(format, mFormatDescription.Get())) return false;

    mFormatDescription = Retain(format);
    mFormatChanged = true;  // already, for the listeners
    mUnit.FormatDescriptionHasChanged(scope, GetIndex());
    return true;
}

void KELUInputElement::SetConnection(const CairnUnitConnection& connection) {
    if (!connection.sourceUnit) return Disconnect();

    CairnUnit& source = *connection.sourceUnit;
    const PropertyAddress sourceType{kCairnUnitProperty_BusMediaType, Scope::Output, connection.sourceOutputNumber};
    FourCC upstream = kMediaType_Any;
    CatchStatus([&] { upstream = source.GetProperty<FourCC>(sourceType); });

    const FourCC own = GetMediaType();
    Require(own == upstream || own == kMediaType_Any || upstream == kMediaType_Any, kCairnErr_MediaTypeMismatch);
    Require(!mConnected, kCairnErr_AlreadyConnected);

    mKind = Kind::Connection;
    mConnected = true;
    mConnection = connection;
    mSource = {.refCon = source.GetInstanceStorage()};
    // Without a render entry the input is connected and delivers nothing.
    CatchStatus([&] { mSource.proc = source.GetProperty<CairnRenderProc>(kCairnUnitProperty_RenderEntry); });

    if (own == kMediaType_Any) {
        SetMediaType(upstream);
    } else if (upstream == kMediaType_Any) {
        CatchStatus([&] { source.SetProperty(sourceType, own); });
    }
}

void KELUInputElement::SetInputCallback(CairnRenderCallback callback) {
    if (!callback.proc) return Disconnect();
    mKind = Kind::Callback;
    mSource = callback;
}

void KELUInputElement::Disconnect() {
    mConnected = false;
    mKind = Kind::None;
    RestoreBaseMediaType();
}

Ref<OrbSampleBuffer> KELUInputElement::PullInput(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    ioFlags = 0;
    Require(mKind != Kind::None, kCairnErr_NoConnection);
    if (!mSource.proc) return nullptr;

    OrbSampleBuffer* received = nullptr;
    const UInt32 sourceBus = mKind == Kind::Connection ? mConnection.sourceOutputNumber : bus;
    const Status status = mSource.proc(mSource.refCon, sourceBus, flags, &ioFlags, &received);
    Ref<OrbSampleBuffer> buffer = Adopt(received);
    Check(status);

    UpdateFormatDescription(buffer.Get(), Scope::Input);
    return buffer;
}

void KELUOutputElement::SetConnected(bool connected) {
    Require(!(connected && mConnected), kCairnErr_AlreadyConnected);
    mConnected = connected;
    if (!connected) RestoreBaseMediaType();
}

void KELUScope::SetNumberOfElements(UInt32 count) {
    mElements.reserve(count);
    while (mElements.size() < count) mElements.push_back(mCreator.CreateElement(mScope, GetNumberOfElements()));
    while (mElements.size() > count) mElements.pop_back();
}

bool KELUScope::HasElementWithName() const {
    return std::ranges::any_of(mElements, [](const auto& element) { return static_cast<bool>(element->GetName()); });
}

void KELUScope::AddElementNamesToDict(Dictionary& namesByScope) const {
    if (!HasElementWithName()) return;

    const Ref<Dictionary> names = Dictionary::Create();
    for (const auto& element : mElements) names->Set(NumberKey(element->GetIndex()), element->GetName());
    namesByScope.Set(NumberKey(static_cast<UInt32>(mScope)), names);
}

bool KELUScope::RestoreElementNames(const Dictionary& namesByScope) {
    const auto* names = namesByScope.Get(NumberKey(static_cast<UInt32>(mScope))).As<Dictionary>();
    if (!names) return false;

    const UInt32 countBefore = GetNumberOfElements();
    for (const auto& [key, name] : *names) {
        const std::optional<UInt32> index = ParseIndex(key.GetName());
        if (!index) continue;
        if (*index >= GetNumberOfElements()) SetNumberOfElements(*index + 1);
        mElements[*index]->SetName(Retain(name.As<String>()));
    }
    return GetNumberOfElements() > countBefore;
}

}  // namespace KEL::Unit
