#include "zaos/node/ZoModulePipe.h"

namespace {

void Trim(zaos::string& text, char c) {
    text.ClearLeadingChar(c);
    text.ClearTrailingChar(c);
}

// Component k of a "/a/b/c" path without its slashes; false when there is none.
bool PathComponent(zaos::string const& path, int k, zaos::string& out) {
    if (!path.ExtractPath(k, out)) return false;
    Trim(out, '/');
    return true;
}

}  // namespace

ZoModulePipe::~ZoModulePipe() {
    Teardown();
}

bool ZoModulePipe::CreatePipe(tPipeDescriptor& d) {
    if (d.pTunnelA == nullptr || d.pTunnelB == nullptr || d.pModule1 == nullptr ||
        d.pTranslator == nullptr || d.pModule2 == nullptr || d.pTunnelC == nullptr ||
        d.pTunnelD == nullptr) {
        return false;
    }
    m_Pipe = d;
    ZiModuleTranslator* translator = d.pTranslator;

    d.pTunnelA->SetTranslator(translator);
    d.pTunnelA->SetModule(d.pModule1);
    d.pTunnelA->SetDirection(ZiModule::kPipeRead);
    d.pTunnelB->SetTranslator(translator);
    d.pTunnelB->SetModule(d.pModule1);
    d.pTunnelB->SetDirection(ZiModule::kPipeWrite);

    translator->RegisterEndPoint(ZiModuleTranslator::kEndPoint0, d.pTunnelA);
    translator->RegisterEndPoint(ZiModuleTranslator::kEndPoint0, d.pTunnelB);
    translator->RegisterEndPoint(ZiModuleTranslator::kEndPoint1, d.pTunnelC);
    translator->RegisterEndPoint(ZiModuleTranslator::kEndPoint1, d.pTunnelD);

    d.pTunnelC->SetTranslator(translator);
    d.pTunnelC->SetModule(d.pModule2);
    d.pTunnelC->SetDirection(ZiModule::kPipeRead);
    d.pTunnelD->SetTranslator(translator);
    d.pTunnelD->SetModule(d.pModule2);
    d.pTunnelD->SetDirection(ZiModule::kPipeWrite);

    ZiNodeConfig const empty{};
    translator->Init(empty);
    return true;
}

bool ZoModulePipe::CreatePipe(zaos::string text) {
    Trim(text, ' ');
    int const equals = text.IndexOf(0, "=");
    if (equals < 0) return false;
    // The text before "=" names the pipe; the pipe does not keep it.

    zaos::string const elements = text.Copy(equals + 1, text.length);
    int from = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        int const bar = elements.IndexOf(from, 0, "|");
        if (bar < 0) break;  // text after the last "|" is not an element
        zaos::string element = elements.Copy(from, bar - from);
        from = bar + 1;
        Trim(element, ' ');

        zaos::string nameSpace, second, third;
        PathComponent(element, 0, nameSpace);
        PathComponent(element, 1, second);
        bool const hasMarker = PathComponent(element, 2, third);
        zaos::string const& name = hasMarker ? third : second;

        if (hasMarker && second == "p") {
            PlaceNode(slot, ZoNodeFactory::GetInstance(name, nameSpace), false);
        } else {
            PlaceNode(slot, ZoNodeFactory::Create(name, 0, this), true);
        }
    }

    if (m_Pipe.pTranslator != nullptr) {
        ZiNodeConfig const empty{};
        m_Pipe.pTranslator->Init(empty);
    }
    return true;
}

void ZoModulePipe::PlaceNode(int slot, ZiNode* node, bool madeByPipe) {
    ZiNode* placed = nullptr;
    switch (slot) {
        case 0:
            placed = m_Pipe.pTunnelA = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 1:
            placed = m_Pipe.pTunnelB = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 2:
            placed = m_Pipe.pModule1 = dynamic_cast<ZiModule*>(node);
            break;
        case 3:
            placed = m_Pipe.pTranslator = dynamic_cast<ZiModuleTranslator*>(node);
            break;
        case 4:
            placed = m_Pipe.pModule2 = dynamic_cast<ZiModule*>(node);
            break;
        case 5:
            placed = m_Pipe.pTunnelC = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 6:
            placed = m_Pipe.pTunnelD = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        default:
            break;
    }
    if (placed == nullptr && madeByPipe) delete node;  // a node of the wrong kind for the slot
}

bool ZoModulePipe::Process(long) {
    if (m_Pipe.pTranslator != nullptr) m_Pipe.pTranslator->Process();
    return true;
}

bool ZoModulePipe::DestroyPipe() {
    Teardown();
    m_Pipe = tPipeDescriptor{};
    return true;
}

void ZoModulePipe::ReleaseTunnel(ZiModuleTunnel* tunnel, ZiModuleTunnel* const* done,
                                 int doneCount) {
    if (tunnel == nullptr) return;
    // One tunnel may fill two slots (the text form can name a node it made itself): handle it
    // once, so it is neither touched after deletion nor deleted twice.
    for (int i = 0; i < doneCount; ++i) {
        if (done[i] == tunnel) return;
    }
    tunnel->SetTranslator(nullptr);
    tunnel->SetModule(nullptr);
    if (tunnel->GetOwner() == this) delete tunnel;
}

void ZoModulePipe::Teardown() {
    ZiModuleTranslator* translator = m_Pipe.pTranslator;
    ZiModuleTunnel* const tunnels[4] = {m_Pipe.pTunnelA, m_Pipe.pTunnelB, m_Pipe.pTunnelC,
                                        m_Pipe.pTunnelD};
    if (translator != nullptr) translator->Exit();

    ReleaseTunnel(tunnels[0], tunnels, 0);
    ReleaseTunnel(tunnels[1], tunnels, 1);

    if (translator != nullptr) {
        translator->UnRegisterEndPoint(ZiModuleTranslator::kEndPoint0, tunnels[0]);
        translator->UnRegisterEndPoint(ZiModuleTranslator::kEndPoint0, tunnels[1]);
        translator->UnRegisterEndPoint(ZiModuleTranslator::kEndPoint1, tunnels[2]);
        translator->UnRegisterEndPoint(ZiModuleTranslator::kEndPoint1, tunnels[3]);
        if (translator->GetOwner() == this) delete translator;
    }

    ReleaseTunnel(tunnels[2], tunnels, 2);
    ReleaseTunnel(tunnels[3], tunnels, 3);
}
