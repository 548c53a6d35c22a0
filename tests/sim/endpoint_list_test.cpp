/*
 * Builds lists of endpoints for one flow, searches them by name and releases them, against a
 * simulated backend that counts the objects still alive. A list holds a reference to each device
 * in it, so non-empty lists end in ReleaseEndpointsExcept, and a pointer found by name is borrowed
 * from its list. Devices named in the keep list outlive that call and are then released by hand.
 * LiveObjects() reaching zero shows that nothing taken on the way was leaked.
 */
#include "audio/endpoint_list.h"

#include <gtest/gtest.h>

#include <cwchar>

#include "sim/sim_test_util.h"

namespace {

using audio::EndpointList;
using audio::FindEndpointByName;
using audio::GetEndpointFriendlyName;
using audio::ListEndpoints;
using audio::ReleaseEndpointsExcept;
using platform::sim::SampleType;
using platform::sim::SimCall;
using platform::sim::SimEndpoint;
using simtest::Config;
using simtest::Ref;

class EndpointListTest : public simtest::SimFixture {
 protected:
  SimEndpoint AddRender(const std::wstring& name) {
    return backend_->AddRender(Config(name, SampleType::kFloat32, 48000, 2));
  }
  SimEndpoint AddCapture(const std::wstring& name) {
    return backend_->AddCapture(Config(name, SampleType::kPcm16, 48000, 1));
  }
  EndpointList List(EDataFlow flow) {
    Ref<IMMDeviceEnumerator> enumerator;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this helper has
    // to return a list. The enumerator's reference ends with the call, while the listed devices
    // live on.
    EXPECT_EQ(backend_->CreateEnumerator(enumerator.put()), S_OK);
    return ListEndpoints(enumerator.get(), flow);
  }
  // Keeps the order of the list and releases nothing, so one comparison checks content and order,
  // and the list must still be released afterwards.
  std::vector<std::wstring> Names(const EndpointList& list) {
    std::vector<std::wstring> names;
    for (IMMDevice* d : list) names.push_back(GetEndpointFriendlyName(d));
    return names;
  }
};

TEST_F(EndpointListTest, ListsActiveEndpointsOfOneFlowInOrder) {
  AddRender(L"Speakers");
  AddCapture(L"Microphone");
  SimEndpoint gone = AddRender(L"Headphones");
  AddRender(L"Cable");
  // Removed after the later endpoint was added, which leaves a gap in the middle: the list must
  // close up around it.
  gone.SetPresent(false);

  EndpointList render = List(eRender);
  EXPECT_EQ(Names(render), (std::vector<std::wstring>{L"Speakers", L"Cable"}));
  EndpointList capture = List(eCapture);
  EXPECT_EQ(Names(capture), (std::vector<std::wstring>{L"Microphone"}));
  // With no keep list, each device is released and the list itself is emptied.
  ReleaseEndpointsExcept(render);
  ReleaseEndpointsExcept(capture);
  EXPECT_TRUE(render.empty());
  // The collection and every endpoint were released.
  EXPECT_EQ(backend_->LiveObjects(), 0);
}

TEST_F(EndpointListTest, NoCollectionGivesAnEmptyListForThatFlowOnly) {
  AddRender(L"Speakers");
  AddCapture(L"Microphone");
  backend_->FailEnumAudioEndpoints(eCapture, E_FAIL);
  EXPECT_TRUE(List(eCapture).empty());
  EndpointList render = List(eRender);
  EXPECT_EQ(render.size(), 1u);
  ReleaseEndpointsExcept(render);
  EXPECT_TRUE(ListEndpoints(nullptr, eRender).empty());
}

TEST_F(EndpointListTest, AnItemThatCannotBeFetchedIsSkipped) {
  AddRender(L"A");
  // The fault sits on the middle item, so the result shows that listing goes on after it and
  // leaves no null entry in its place.
  AddRender(L"B").FailCall(SimCall::kCollectionItem, E_OUTOFMEMORY);
  AddRender(L"C");
  EndpointList render = List(eRender);
  EXPECT_EQ(Names(render), (std::vector<std::wstring>{L"A", L"C"}));
  ReleaseEndpointsExcept(render);
}

TEST_F(EndpointListTest, UnreadableNamesAreEmpty) {
  AddRender(L"");
  platform::sim::EndpointConfig unnamed = Config(L"Hidden", SampleType::kFloat32, 48000, 2);
  unnamed.nameReadable = false;  // the property reads as VT_EMPTY
  backend_->AddRender(unnamed);
  AddRender(L"No store").FailCall(SimCall::kOpenPropertyStore, E_FAIL);
  AddRender(L"No value").FailCall(SimCall::kGetValue, E_FAIL);
  AddRender(L"Speakers");
  EndpointList render = List(eRender);
  EXPECT_EQ(Names(render), (std::vector<std::wstring>{L"", L"", L"", L"", L"Speakers"}));
  // Endpoints without a readable name still take their places in the list, which puts the only
  // named one at index 4.
  EXPECT_EQ(FindEndpointByName(render, L"Speakers"), render[4]);
  EXPECT_EQ(FindEndpointByName(render, L"Hidden"), nullptr);
  ReleaseEndpointsExcept(render);
  // Every property store and string was given back.
  EXPECT_EQ(backend_->LiveObjects(), 0);
}

TEST_F(EndpointListTest, NameSearchIsExactCaseSensitiveAndTakesTheFirst) {
  AddRender(L"Speakers (USB)");
  AddRender(L"Cable");
  AddRender(L"Speakers (USB)");
  EndpointList render = List(eRender);
  struct Case {
    const wchar_t* wanted;
    int expected;  // index in the list, or -1
  } cases[] = {
      {L"Speakers (USB)", 0},  // the first of two identical names
      {L"Cable", 1},          {L"cable", -1},    {L"CABLE", -1}, {L"Cabl", -1},
      {L"Cable ", -1},        {L"Speakers", -1}, {L"", -1},
  };
  for (const Case& c : cases) {
    IMMDevice* found = FindEndpointByName(render, c.wanted);
    // Pointers are compared, not names, so index 0 is told apart from index 2, which has the same
    // name.
    EXPECT_EQ(found, c.expected < 0 ? nullptr : render[static_cast<std::size_t>(c.expected)])
        << "'" << std::string(c.wanted, c.wanted + std::wcslen(c.wanted)) << "'";
  }
  ReleaseEndpointsExcept(render);
}

TEST_F(EndpointListTest, SpeakerAndOutputMayBeOneEndpointKeptOnce) {
  AddRender(L"Speakers");
  AddRender(L"Cable");
  AddCapture(L"Microphone");
  EndpointList capture = List(eCapture);
  EndpointList render = List(eRender);
  IMMDevice* mic = FindEndpointByName(capture, L"Microphone");
  IMMDevice* speaker = FindEndpointByName(render, L"Cable");
  IMMDevice* output = FindEndpointByName(render, L"Cable");
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker, output);
  // One keep list serves both flows: entries that are not in the list being released, and null,
  // have no effect.
  ReleaseEndpointsExcept(capture, {mic, speaker, output});
  ReleaseEndpointsExcept(render, {mic, speaker, output, nullptr});
  // Exactly the two chosen endpoints are still held, once each.
  EXPECT_EQ(backend_->LiveObjects(), 2);
  // The kept devices now belong to the test. Speaker and output share one reference, so a further
  // Release on output would be one too many.
  mic->Release();
  speaker->Release();
  EXPECT_EQ(backend_->LiveObjects(), 0);
}

}  // namespace
