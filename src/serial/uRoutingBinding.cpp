#include "uRoutingBinding.h"

#include "uNetworkBinding.h"

TRoutingBinding::TRoutingBinding(std::unique_ptr<TSerialBinding> local, std::unique_ptr<TSerialBinding> network)
    : FLocal(std::move(local)), FNetwork(std::move(network)), FCurrent(FLocal.get())
{
}

TRoutingBinding::~TRoutingBinding()
{
    FLocal->Close();
    FNetwork->Close();
}

std::string TRoutingBinding::DeviceName(const std::string &name, int32_t comNumber) const
{
    if (TNetworkBinding::IsNetworkAddress(name))
        return FNetwork->DeviceName(name, comNumber);
    return FLocal->DeviceName(name, comNumber);
}

int32_t TRoutingBinding::Open(const std::string &device, const TControlLines &lines)
{
    TSerialBinding *chosen = TNetworkBinding::IsNetworkAddress(device) ? FNetwork.get() : FLocal.get();
    if (chosen != FCurrent)
        FCurrent->Close();
    FCurrent = chosen;
    return FCurrent->Open(device, lines);
}

std::unique_ptr<TSerialBinding> CreatePortBinding()
{
    return std::make_unique<TRoutingBinding>(CreateSerialBinding(), std::make_unique<TNetworkBinding>());
}
