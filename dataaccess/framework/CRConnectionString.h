// Connection strings: "name=value" pairs separated by ";" that configure a
// connection component in one text. The builder turns such a text into
// settings and settings back into text, and never touches the component's
// fields: every setting passes through two callbacks of the component with
// a numeric property code. The base class holds the parsing and writing
// machinery; TConnectionStringBuilder knows the keys every connection has
// (logon prompt and pooling); a provider's builder adds its server keys.
#pragma once

#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <functional>
#include <initializer_list>

// Property codes that only the builder and the connection component's
// callbacks exchange.
constexpr Integer propLoginPrompt = -1;
constexpr Integer propPooling = -2;
constexpr Integer propConnectionLifetime = -3;
constexpr Integer propMaxPoolSize = -4;
constexpr Integer propMinPoolSize = -5;
constexpr Integer propValidateConnection = -6;

using TGetConnectionStringParamMethod = std::function<Variant(Integer PropName)>;
using TSetConnectionStringParamMethod = std::function<void(Integer PropName, const Variant& PropValue)>;

class TCustomConnectionStringBuilder : public TObject {
public:
    TCustomConnectionStringBuilder(TGetConnectionStringParamMethod GetPropMethod,
                                   TSetConnectionStringParamMethod SetPropMethod);
    String ClassName() const override { return u"TCustomConnectionStringBuilder"; }

    // The non-default settings as text.
    String GetConnectionString();
    // Resets every setting to its default and applies Value. When that
    // fails, the settings the builder had before are put back and the error
    // passes on. A text equal to the current one changes nothing.
    void SetConnectionString(const String& Value);

protected:
    // Called for every pair before it is applied; Quoted tells whether the
    // value was given in double quotes (which are already removed).
    virtual void CheckParamValue(const String& Name, const String& Value, bool Quoted);
    virtual void ParseConnectionString(const String& Value);
    virtual void InitOptions() = 0;
    // Called after the last pair of a text was applied.
    virtual void UpdateOptions();
    // Applies one pair; False when the name is no key of this builder.
    virtual bool ReadParam(const String& Name, const String& Value) = 0;
    // Appends the non-default settings to Value.
    virtual void WriteParams(String& Value) = 0;

    Variant GetProp(Integer PropName) const;
    void SetProp(Integer PropName, const Variant& PropValue) const;

    // True when Name is one of the spellings, ignoring letter case.
    static bool MatchParamName(std::initializer_list<StringView> Names, StringView Name);
    static void WriteParamIfNotDefault(String& S, const String& Name, const String& Default, const String& Value);
    // Text after a ";" (none before the first); nothing for an empty Text.
    static void AppendParam(String& S, const String& Text);

private:
    TGetConnectionStringParamMethod FGetPropMethod;
    TSetConnectionStringParamMethod FSetPropMethod;
};

// The keys of every connection: logon prompt and pooling.
class TConnectionStringBuilder : public TCustomConnectionStringBuilder {
public:
    using TCustomConnectionStringBuilder::TCustomConnectionStringBuilder;
    String ClassName() const override { return u"TConnectionStringBuilder"; }

protected:
    void InitOptions() override;
    bool ReadParam(const String& Name, const String& Value) override;
    void WriteParams(String& Value) override;
};
