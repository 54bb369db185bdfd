// Dataset utilities of the site. Every error of closing, opening, locating
// or executing reaches the caller; the wait mark is taken back and the
// lookup dataset freed before it does.
#include "service/BvDBLib.h"

#include "db/DataSet.h"

#include <memory>

bool BvDBLibHourGlass = true;

namespace {

struct TBvDBLibFree {
    void operator()(TComponent* C) const { TComponent::Free(C); }
};

// The wait mark of RequeryKeepPosition, taken back on every way out.
class TWaitMark {
public:
    TWaitMark() : FActive(BvDBLibHourGlass && StartWaitProc && StopWaitProc)
    {
        if (FActive)
            StartWaitProc();
    }
    ~TWaitMark()
    {
        if (FActive)
            StopWaitProc();
    }
    TWaitMark(const TWaitMark&) = delete;
    TWaitMark& operator=(const TWaitMark&) = delete;

private:
    bool FActive;
};

}  // namespace

void RequeryKeepPosition(TBvCustomMSQuery* DataSet, const String& NewSQL)
{
    TWaitMark Wait;
    const bool WasOpen = DataSet->GetActive();
    TField* KeyField = WasOpen ? DataSet->FindField(u"UniqueKey") : nullptr;
    const String Key = KeyField != nullptr ? KeyField->GetAsString() : String();
    DataSet->Close();
    if (!NewSQL.empty())
        DataSet->SetSQLText(NewSQL);
    if (!WasOpen)
        return;
    DataSet->Open();
    // The fields may have been made anew by the open.
    if (KeyField != nullptr && !Key.empty() && DataSet->FindField(u"UniqueKey") != nullptr)
        DataSet->Locate(u"UniqueKey", Variant(Key), TLocateOptions{});
}

void LookupScalar(TBvSQLDatabase* Connection, const String& SQL, const std::vector<Variant>& Values,
                  Variant& Result)
{
    std::unique_ptr<TBvMSQuery, TBvDBLibFree> Query(Connection->CreateDataSet(nullptr));
    Query->SetReadOnly(true);
    Query->SetSQLText(SQL);
    for (std::size_t I = 0; I < Values.size() && I < Query->GetParamCount(); ++I)
        Query->GetParams()->GetItem(static_cast<int>(I))->SetValue(Values[I]);
    Query->Open();
    if (Query->GetFieldCount() > 0 && !Query->IsEmpty())
        Result = Query->GetFields()[0]->GetValue();
    else
        Result = Null();
    Query->Close();
}
