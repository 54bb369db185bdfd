// Expression engine: small formulas over text, numbers and dates.
//
// Three stages. TExpParser cuts an expression text into TExpTokens;
// TExpNode::Build arranges a node's tokens into a tree by splitting at the
// loosest-binding operator (or cutting a function call into its arguments);
// TExpNode::Calculate walks the tree into one Variant, with a library of
// named functions and names resolved by an OnEvaluate handler, by the
// arguments of a user function, or by the registered user functions.
// TSMIParserFunction keeps a named formula "name(args)=expression";
// SMIParserFunctions() is the process-wide list of them, starting with PI.
//
// Nodes refer to the parser's tokens without owning them: free the tree
// before the parser. Build, Calculate and calls of user functions share one
// bound on their nesting, so no input can exhaust the stack.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <functional>
#include <memory>
#include <vector>

class ESMIParseException : public Exception {
public:
    using Exception::Exception;
    String ClassName() const override { return u"ESMIParseException"; }
};

enum TTokenType { ttNone, ttString, ttNumeric, ttDateTime, ttParenthesis, ttOperation, ttParamDelimitor };

class TExpToken : public TObject {
public:
    TExpToken(const String& text, TTokenType tokenType) : FText(text), FTokenType(tokenType) {}
    String ClassName() const override { return u"TExpToken"; }
    const String& GetText() const { return FText; }
    TTokenType GetTokenType() const { return FTokenType; }

private:
    String FText;
    TTokenType FTokenType;
};

using TExpTokenList = std::vector<TExpToken*>;

class TExpParser : public TObject {
public:
    TExpParser() = default;
    String ClassName() const override { return u"TExpParser"; }

    const String& GetExpression() const { return FExpression; }
    // Stored without leading and trailing blanks and control characters.
    void SetExpression(const String& value);

    // Frees the tokens read so far and reads the first one; nullptr when the
    // expression is empty.
    TExpToken* ReadFirstToken();
    // Reads one more token and appends it to the list; nullptr at the end.
    TExpToken* ReadNextToken();

    Integer TokenCount() const { return static_cast<Integer>(FTokens.size()); }
    TExpToken* GetToken(Integer index) const;
    const TExpTokenList& GetTokenList() const { return FTokens; }

private:
    String FExpression;
    std::vector<std::unique_ptr<TExpToken>> FOwned;
    TExpTokenList FTokens;
    Integer FPos = 1;
};

// Resolves a name. Args holds the values of the name's argument children
// (ArgCount of them); Value comes in as the name's text and may be replaced.
using TOnEvaluate = std::function<void(TObject* Sender, const String& Eval, const std::vector<Variant>& Args,
                                       Integer ArgCount, bool IsChild, Variant& Value, bool& Done)>;

class TExpNode : public TObject {
public:
    // Nesting of a tree (and of user-function calls during evaluation)
    // beyond which Build and Calculate raise ESMIParseException: deep
    // enough for any formula a person writes, shallow enough that the
    // recursion stays far from the end of the stack.
    static constexpr Integer MaxDepth = 400;

    TExpNode(TObject* AOwner, const TExpTokenList& Tokens, TExpNode* AParent);
    ~TExpNode() override;
    String ClassName() const override { return u"TExpNode"; }

    void Build();
    void Calculate(Variant& Result);

    TExpNode* GetParent() const { return FParent; }
    Integer GetLevel() const { return FLevel; }
    // The node's own token: an operator, a function or name, a literal; nullptr for an empty node.
    TExpToken* GetNodeToken() const { return FToken; }
    Integer TokenCount() const { return static_cast<Integer>(FTokens.size()); }
    TExpToken* GetToken(Integer index) const;
    Integer GetChildCount() const { return static_cast<Integer>(FChildren.size()); }
    TExpNode* GetChild(Integer index) const;

    const TOnEvaluate& GetOnEvaluate() const { return FOnEvaluate; }
    // The handler of this node alone: nodes made by Build start without one.
    void SetOnEvaluate(TOnEvaluate handler) { FOnEvaluate = std::move(handler); }

private:
    friend struct TExpCall;

    TExpNode* AddChild(TExpTokenList tokens);
    Variant CalcOperator();
    Variant CalcFunction(const String& upperName, bool& found);
    Variant CalcName();
    Variant Arg(size_t index);

    TObject* FOwner;
    TExpNode* FParent;
    std::vector<std::unique_ptr<TExpNode>> FChildren;
    TExpTokenList FTokens;
    Integer FLevel;
    TExpToken* FToken = nullptr;
    TOnEvaluate FOnEvaluate;
};

// The clock behind GETDATE and the current year of DATETIMEFROMSTRING's
// century window. An empty function restores the system clock.
using TSMIParserClock = std::function<TDateTime()>;
void SetSMIParserClock(TSMIParserClock clock);
TDateTime SMIParserNow();

class TSMIParserFunction : public TObject {
public:
    explicit TSMIParserFunction(TObject* AOwner = nullptr);
    String ClassName() const override { return u"TSMIParserFunction"; }

    const String& GetAsString() const { return FAsString; }
    void SetAsString(const String& value);
    const String& GetName() const { return FName; }
    const String& GetFunction() const { return FFunction; }
    const String& GetDescription() const { return FDescription; }
    void SetDescription(const String& value) { FDescription = value; }
    const String& GetHint() const { return FHint; }
    void SetHint(const String& value) { FHint = value; }
    const String& GetCategory() const { return FCategory; }
    void SetCategory(const String& value) { FCategory = value; }
    const String& GetSubCategory() const { return FSubCategory; }
    void SetSubCategory(const String& value) { FSubCategory = value; }
    TObject* GetOwner() const { return FOwner; }
    Integer GetArgCount() const { return FArgCount; }
    const TStringList& GetArgs() const { return FArgs; }

    // The value bound to the argument at index (Unassigned until bound).
    Variant GetValue(Integer index) const;
    void SetValue(Integer index, const Variant& value);

    // Evaluates the expression with the arguments bound to their values.
    virtual void Calculate(Variant& Result);
    // Binds values to the arguments in order, evaluates, and puts the
    // previous bindings back, so that a function may call itself.
    Variant Call(const std::vector<Variant>& values);

private:
    String FAsString;
    String FName;
    String FFunction;
    String FDescription;
    String FHint;
    TObject* FOwner;
    Integer FArgCount = 0;
    TStringList FArgs;
    std::vector<Variant> FValues;
    String FCategory;
    String FSubCategory;
};

class TSMIParserFunctions : public TObject {
public:
    TSMIParserFunctions() = default;
    ~TSMIParserFunctions() override;
    String ClassName() const override { return u"TSMIParserFunctions"; }

    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }
    // Parse errors propagate and nothing is added.
    TSMIParserFunction* AddFunction(const String& Value);
    // Frees the function at Index; an index outside the list does nothing.
    void Remove(Integer Index);
    // nullptr for an index outside the list.
    TSMIParserFunction* GetFunction(Integer Index) const;
    // The first function of that name, ASCII letters compared without case.
    TSMIParserFunction* FunctionByName(const String& FuncName) const;

private:
    std::vector<std::unique_ptr<TSMIParserFunction>> FItems;
};

// The process-wide list, holding "PI=3.14" from the start.
TSMIParserFunctions& SMIParserFunctions();
