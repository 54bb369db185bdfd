// The logger's own small XML document model, on which the XML crash report
// is built: a tree of shared elements with a name, name=value attributes,
// text and children, written as indented text under a fixed declaration
// and read back by a tolerant parser that never rejects its input
// (unmatched end tags are skipped, unknown characters end a name).
//
// The dataset's XML reader and writer (dataaccess/store) serve a different
// model; reports never go through them.
#pragma once

#include "pallixlog/EBase.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

KVX_DECLARE_EXCEPTION(EUnexpectedXML, EPallixLogGeneralError);

class TXMLElement;
class TXMLDocument;
// Elements and documents live as long as someone holds them; a child keeps
// no hold on its parent or document, so a detached child stays usable.
using IXMLElement = std::shared_ptr<TXMLElement>;
using IXMLDocument = std::shared_ptr<TXMLDocument>;

class TXMLElement : public std::enable_shared_from_this<TXMLElement> {
public:
    TXMLElement(const IXMLDocument& owner, const IXMLElement& parent);
    // Deep trees are torn down without recursion.
    ~TXMLElement();
    TXMLElement(const TXMLElement&) = delete;
    TXMLElement& operator=(const TXMLElement&) = delete;

    IXMLDocument GetOwner() const { return FOwner.lock(); }
    // Nil for the root and for a deleted element.
    IXMLElement GetParent() const { return FParent.lock(); }
    Int64 GetID() const { return FID; }
    void SetID(Int64 value) { FID = value; }

    // EListError "List index out of bounds (%d)" outside 0..count-1.
    IXMLElement GetItem(Integer index) const;
    const String& GetName() const { return FName; }
    void SetName(const String& value) { FName = value; }
    const String& GetText() const { return FText; }
    // Setting the text drops the children.
    void SetText(const String& value);
    // The attributes as name=value lines, created on first use.
    TStrings* GetParams();
    bool HasParams() const { return FParams != nullptr && FParams->GetCount() > 0; }
    // Appends a new child named "node".
    IXMLElement AddChild();
    // Removes this element from its parent; the root cannot be deleted.
    void Delete();
    // The first child of that name (case-sensitive), else nil.
    IXMLElement FindChild(StringView name) const;
    // As FindChild; EUnexpectedXML "Unexpected XML: <name> is missing" when
    // there is none.
    IXMLElement GetChild(StringView name) const;
    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }
    void Clear();

private:
    friend class TXMLDocument;
    Int64 FID = 0;
    std::weak_ptr<TXMLDocument> FOwner;
    std::weak_ptr<TXMLElement> FParent;
    String FName = u"node";
    String FText;
    std::vector<IXMLElement> FItems;
    std::unique_ptr<TStringList> FParams;
};

class TXMLDocument : public std::enable_shared_from_this<TXMLDocument> {
public:
    TXMLDocument() = default;
    Int64 GetID() const { return FID; }
    void SetID(Int64 value) { FID = value; }
    // Created on first use.
    IXMLElement GetRoot();
    bool HasRoot() const { return FRoot != nullptr; }
    // The declaration, CRLF and the root written with two blanks per level.
    String ToString();
    // UTF-8 with a byte-order mark, as the declaration says.
    void SaveToFile(StringView fileName);
    void LoadFromFile(StringView fileName);
    // Clears the document and parses the text.
    void LoadFromString(StringView text);
    void Clear() { FRoot.reset(); }

private:
    Int64 FID = 0;
    IXMLElement FRoot;
};

IXMLDocument CreateXMLDocument();

// The declaration every written document starts with.
extern const Char* const XMLDeclarationText;
