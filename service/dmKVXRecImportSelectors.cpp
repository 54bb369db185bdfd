// Special processing: some procedure parameters take a part of an import
// field rather than all of it. A parameter mapping's SpecialProcessing
// column selects the treatment; four selectors are the record keys of
// special-processing configuration rows, one is a plain name. Selectors
// compare exactly, as keys do (case matters, no trimming).
#include "service/dmKVXRecImport.h"

#include "service/BvDBLib.h"
#include "service/utGeoValidationLib.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <cassert>

namespace {

const String DirectionSelector = u"23REJOUG118Osx8nK04srJ";
const String StreetSelector = u"0sM7{2Duz6GOm|FUrhJ94R";
const String HouseNumberSelector = u"1Mbq{X|VX4ceGLhMm1dd9Q";
const String StateSelector = u"0XcVMIn|j6tBvBB8|FzfQy";
const String TimeOnlySelector = u"VevidOzavevParseTimeOnly";

}  // namespace

TdtmKVXRecImport::TSpecialKind TdtmKVXRecImport::SpecialKindOf(const Variant& Selector)
{
    if (Selector.IsNull() || Selector.IsEmpty())
        return TSpecialKind::None;
    const String Text = VarToStr(Selector);
    if (Trim(Text).empty())
        return TSpecialKind::None;
    if (Text == HouseNumberSelector)
        return TSpecialKind::HouseNumber;
    if (Text == DirectionSelector)
        return TSpecialKind::Direction;
    if (Text == StreetSelector)
        return TSpecialKind::Street;
    if (Text == StateSelector)
        return TSpecialKind::State;
    if (Text == TimeOnlySelector)
        return TSpecialKind::TimeOnly;
    return TSpecialKind::Other;
}

void TdtmKVXRecImport::ApplySpecialProcessing(TMSParam* Param, TField* Field)
{
    assert(FMapping != nullptr);
    if (FMapping->Special == TSpecialKind::Unread)
        FMapping->Special = SpecialKindOf(FMapping->SpecialProcessing);
    const TSpecialKind Kind = FMapping->Special;
    if (Kind == TSpecialKind::None)
        return;
    String OwnText;
    const String& Text = PendingFieldText(Field, OwnText);
    if (Kind == TSpecialKind::Direction || Kind == TSpecialKind::Street || Kind == TSpecialKind::HouseNumber) {
        String Own[3];
        String* Parts = Own;
        if (FRun != nullptr) {
            Parts = FRun->AddressParts;
            if (FRun->SplitAddress != Text) {
                FRun->SplitAddress.reset();
                // The splitter writes a house number and a direction only
                // when it finds them: left as they were, an address without
                // them would take those of the address split before it.
                for (String& Part : FRun->AddressParts)
                    Part.clear();
                SplitStreetAddress(Text, Parts[0], Parts[1], Parts[2]);
                FRun->SplitAddress = Text;
            }
        } else {
            SplitStreetAddress(Text, Parts[0], Parts[1], Parts[2]);
        }
        Param->SetText(Kind == TSpecialKind::Direction ? Parts[1]
                       : Kind == TSpecialKind::Street  ? Parts[2]
                                                       : Parts[0]);
    } else if (Kind == TSpecialKind::State) {
        Param->SetText(ValidStateCode(Text));
    } else if (Kind == TSpecialKind::TimeOnly) {
        // The time of day of a date-and-time text, in 24-hour form: taking
        // the second blank-separated word would drop the AM/PM that
        // follows it, and 10:15 PM would be bound as 10:15 in the morning.
        Param->SetText(FormatDateTime(u"hh\":\"nn\":\"ss", ReadImportDateTime(Text)));
    }
    // Any other selector binds nothing: the default stays.
}

String TdtmKVXRecImport::ValidStateCode(const String& Text)
{
    String Candidate;
    if (Text.size() > 2)
        Candidate = Text[2] == u' ' ? Text.substr(0, 2) : String();
    else
        Candidate = Text;
    if (Candidate.size() != 2)
        return String();
    // Within a run each code is checked once.
    if (FRun != nullptr)
        if (const auto It = FRun->StateCodes.find(Candidate); It != FRun->StateCodes.end())
            return It->second ? Candidate : String();
    Variant Count;
    LookupScalar(FdbCFG, u"SELECT Count(*) FROM CfgState WHERE Code = " + QuotedStr(Candidate), {}, Count);
    const bool Known = !Count.IsNull() && Count.AsInteger() == 1;
    if (FRun != nullptr)
        FRun->StateCodes.emplace(Candidate, Known);
    return Known ? Candidate : String();
}
