#include "framework/CRConnectionString.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string ConnStrU8(const String& S)
{
    std::string r;
    for (Char c : S)
        r += c < 128 ? static_cast<char>(c) : '?';
    return r;
}

// The connection component's side: a property store behind the callbacks,
// counting the writes.
struct FakeConnection {
    std::map<Integer, Variant> Props;
    int Sets = 0;

    TGetConnectionStringParamMethod Getter()
    {
        return [this](Integer Code) { return Props[Code]; };
    }
    TSetConnectionStringParamMethod Setter()
    {
        return [this](Integer Code, const Variant& Value) {
            Props[Code] = Value;
            ++Sets;
        };
    }
    String Text(Integer Code) { return VarToStr(Props[Code]); }
};

// A builder with one text key, written in double quotes when it holds a
// separator, as a provider's builder would write such values.
constexpr Integer propAppName = 1024;

class TTextKeyBuilder : public TConnectionStringBuilder {
public:
    using TConnectionStringBuilder::TConnectionStringBuilder;
    std::vector<std::pair<String, bool>> Checked;

protected:
    void CheckParamValue(const String& Name, const String& Value, bool Quoted) override
    {
        Checked.emplace_back(Name + u"=" + Value, Quoted);
    }
    void InitOptions() override
    {
        TConnectionStringBuilder::InitOptions();
        SetProp(propAppName, String());
    }
    bool ReadParam(const String& Name, const String& Value) override
    {
        if (MatchParamName({u"Application Name", u"AppName"}, Name)) {
            SetProp(propAppName, Value);
            return true;
        }
        return TConnectionStringBuilder::ReadParam(Name, Value);
    }
    void WriteParams(String& Value) override
    {
        TConnectionStringBuilder::WriteParams(Value);
        String app = VarToStr(GetProp(propAppName));
        if (app.find_first_of(u";=") != String::npos)
            app = u"\"" + app + u"\"";
        WriteParamIfNotDefault(Value, u"Application Name", u"", app);
    }
};

struct Fixture {
    FakeConnection Conn;
    TConnectionStringBuilder Builder{Conn.Getter(), Conn.Setter()};
};

} // namespace

TEST(ConnectionString, KeysDefaultsAndWriting)
{
    Fixture f;
    f.Builder.SetConnectionString(u"max pool size=10");
    EXPECT_EQ(f.Conn.Props[propMaxPoolSize].AsInteger(), 10);
    EXPECT_EQ(f.Conn.Text(propLoginPrompt), u"True");
    EXPECT_EQ(f.Builder.GetConnectionString(), u"Max Pool Size=10");

    // Written in the key table's order, defaults left out (Max Pool Size=100
    // among them); aliases and numbers for Booleans are read.
    f.Builder.SetConnectionString(u"  ValidateConnection=True;Min Pool Size = 2;MaxPoolSize=100;;"
                                  u"Connection LifeTime=30;Pooling=1;Login Prompt=false;Persist Security Info=x;");
    EXPECT_EQ(f.Builder.GetConnectionString(),
              u"Login Prompt=False;Pooling=True;Connection LifeTime=30;Min Pool Size=2;Validate Connection=True");

    // Both spellings of one key are two names: accepted, the last one wins.
    f.Builder.SetConnectionString(u"Login Prompt=False;LoginPrompt=True");
    EXPECT_EQ(f.Conn.Text(propLoginPrompt), u"True");

    // The empty text resets everything and writes back empty.
    f.Builder.SetConnectionString(u"Pooling=True;Max Pool Size=5");
    f.Builder.SetConnectionString(u"");
    EXPECT_EQ(f.Conn.Text(propPooling), u"False");
    EXPECT_EQ(f.Conn.Props[propMaxPoolSize].AsInteger(), 100);
    EXPECT_EQ(f.Builder.GetConnectionString(), u"");
}

TEST(ConnectionString, SameTextTwiceDoesNothing)
{
    Fixture f;
    f.Builder.SetConnectionString(u"Pooling=True");
    const int sets = f.Conn.Sets;
    EXPECT_GT(sets, 0);
    f.Builder.SetConnectionString(u"Pooling=True");
    EXPECT_EQ(f.Conn.Sets, sets);
}

TEST(ConnectionString, BadTextsRaiseAndRestorePreviousSettings)
{
    const struct {
        const Char* Text;
        const Char* Message; // nil: a conversion error
    } cases[] = {
        {u"Pooling=True;pooling=False", u"Connection parameter cannot be added twice: pooling"},
        {u"=x", u"Connection parameter name missing"},
        {u"Min Pool Size=3; = 1", u"Connection parameter name missing"},
        {u"Min Pool Size=3;Bogus=1", u"Connection parameter name is unknown: Bogus"},
        {u"\"Pooling\"=True", u"Connection parameter name is unknown: \"Pooling\""},
        // A name without "=" does not take the next pair as its value.
        {u"Min Pool Size=3;Pooling;Max Pool Size=5", u"Connection parameter value missing: Pooling"},
        {u"Min Pool Size=3;Validate Connection", u"Connection parameter value missing: Validate Connection"},
        {u"Pooling=maybe", nullptr},
        {u"Max Pool Size=ten", nullptr},
        {u"Max Pool Size=", nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        const String previous = u"Pooling=True;Max Pool Size=10";
        f.Builder.SetConnectionString(previous);
        try {
            f.Builder.SetConnectionString(c.Text);
            ADD_FAILURE() << "accepted: " << ConnStrU8(c.Text);
        } catch (const EConvertError&) {
            EXPECT_EQ(c.Message, nullptr) << ConnStrU8(c.Text);
        } catch (const Exception& e) {
            EXPECT_EQ(e.ClassName(), u"Exception");
            EXPECT_EQ(e.GetMessage(), c.Message != nullptr ? c.Message : u"") << ConnStrU8(c.Text);
        }
        EXPECT_EQ(f.Builder.GetConnectionString(), previous) << ConnStrU8(c.Text);
        EXPECT_EQ(f.Conn.Props[propMinPoolSize].AsInteger(), 0) << ConnStrU8(c.Text);
    }
}

TEST(ConnectionString, QuotedValuesKeepSeparatorsAndRoundTrip)
{
    FakeConnection conn;
    TTextKeyBuilder builder(conn.Getter(), conn.Setter());
    const struct {
        const Char* Text;
        const Char* Value;
        bool Quoted;
    } cases[] = {
        {u"Application Name=\"a;b=c\";Pooling=True", u"a;b=c", true},
        {u"AppName = \"  padded  \" ", u"padded", true},
        {u"AppName='x;y'", u"'x;y'", false},
        {u"AppName = 'x;y' ;Pooling=True", u"'x;y'", false},
        // An apostrophe inside a value is text; so is one that opens a
        // value it does not close as a whole.
        {u"AppName=o'brien;Pooling=True", u"o'brien", false},
        {u"AppName='a'b;Pooling=True", u"'a'b", false},
        {u"AppName=it's ", u"it's", false},
        {u"AppName=//host/share;Pooling=True", u"//host/share", false},
        {u"AppName=Rock and Roll=1", u"Rock and Roll=1", false},
        // An unclosed quote runs to the end and is no quoting.
        {u"AppName=\"unclosed", u"\"unclosed", false},
    };
    for (const auto& c : cases) {
        builder.Checked.clear();
        builder.SetConnectionString(c.Text);
        EXPECT_EQ(conn.Text(propAppName), c.Value) << ConnStrU8(c.Text);
        ASSERT_FALSE(builder.Checked.empty());
        EXPECT_EQ(builder.Checked[0].second, c.Quoted) << ConnStrU8(c.Text);

        // What is written reads back to the same settings.
        const std::map<Integer, Variant> settings = conn.Props;
        FakeConnection other;
        TTextKeyBuilder reread(other.Getter(), other.Setter());
        reread.SetConnectionString(builder.GetConnectionString());
        for (const auto& [code, value] : settings)
            EXPECT_EQ(VarToStr(other.Props[code]), VarToStr(value)) << ConnStrU8(c.Text) << " code " << code;
    }
}

TEST(ConnectionString, ApostropheInAValueEndsAtTheSemicolon)
{
    FakeConnection conn;
    TTextKeyBuilder builder(conn.Getter(), conn.Setter());
    builder.SetConnectionString(u"AppName=o'brien;Max Pool Size=5;Min Pool Size=2");
    EXPECT_EQ(conn.Text(propAppName), u"o'brien");
    EXPECT_EQ(conn.Props[propMaxPoolSize].AsInteger(), 5);
    EXPECT_EQ(conn.Props[propMinPoolSize].AsInteger(), 2);

    // A stray apostrophe never hides the pairs after it from the checks.
    EXPECT_THROW(builder.SetConnectionString(u"AppName=o'brien;Bogus=1"), Exception);
}
