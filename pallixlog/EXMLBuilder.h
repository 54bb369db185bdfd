// The XML crash report ("BugReport" .pxx): the same facts as the text
// report, built with the logger's XML tree under a root "log". The general
// section reuses the text report's composer with the machine-readable value
// forms; the call stack, modules, processes, assembler and CPU sections
// become elements of their own. A section that ends empty, or is switched
// off, leaves no element.
#pragma once

#include "pallixlog/ELogBuilder.h"
#include "pallixlog/EXMLTree.h"

class TXMLLogBuilder : public TBaseLogBuilder {
public:
    using TBaseLogBuilder::TBaseLogBuilder;
    // The document text.
    String CreateReport() override;
    // UTF-8 with a byte-order mark.
    void SaveToFile(const String& fileName) override;

    virtual void BeforeCreateReport() {}
    // Each adds its section element to root.
    virtual void CreateGeneralText(const IXMLElement& root);
    virtual void CreateCallStackText(const IXMLElement& root);
    virtual void CreateModulesText(const IXMLElement& root);
    virtual void CreateProcessesText(const IXMLElement& root);
    virtual void CreateAssemblerText(const IXMLElement& root);
    virtual void CreateCPUText(const IXMLElement& root);
};

// The general section's XML form: one "group" element per header (id from
// 0, comment the header), one "N<item number>" element per item that is on
// and has a value; groups left without items are deleted.
class TXMLLogBuilderGenericSectionComposer : public TGeneralSectionComposer {
public:
    TXMLLogBuilderGenericSectionComposer(TBaseLogBuilder* builder, const IXMLElement& general)
        : TGeneralSectionComposer(builder), FItem(general)
    {
    }
    void AddHeader(const String& header) override;
    void AddItem(const String& item, const String& value, bool add) override;
    // Deletes an empty last group.
    void Finish();

private:
    IXMLElement FItem;
    IXMLElement FGroup;
    Integer FSection = 0;
    Integer FID = 0;
};
