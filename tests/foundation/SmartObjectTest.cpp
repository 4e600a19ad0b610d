#include "SmartObject.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using ZEL::CMapToSmartPtr;
using ZEL::CSmartObject;
using ZEL::CSmartPtr;

namespace {

class IThing : public ZEL::ISmartObject {
public:
    virtual int Id() const = 0;
};

// Counts live objects; an object may keep another one alive.
class CThing : public IThing {
public:
    static int live;
    CThing() { ++live; }
    ~CThing() override { --live; }
    int Id() const override { return id; }

    int id = 0;
    CSmartPtr<IThing> child;
};
int CThing::live = 0;

using Thing = CSmartObject<CThing>;

// A new object holding its one creation reference.
Thing* NewThing(int id)
{
    Thing* thing = nullptr;
    EXPECT_EQ(Thing::CreateInstance(&thing), 0);
    thing->id = id;
    return thing;
}

// The count of a live object, without changing it.
int32_t CountOf(ZEL::ISmartObject* object)
{
    int32_t count = object->AddRef() - 1;
    object->Release();
    return count;
}

class SmartObjectTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(CThing::live, 0) << "an object leaked"; }
};

} // namespace

TEST_F(SmartObjectTest, CreateInstanceTakesTheFirstReferenceAndTheLastReleaseDeletes)
{
    Thing* thing = nullptr;
    ASSERT_EQ(Thing::CreateInstance(&thing), 0);
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(CThing::live, 1);
    EXPECT_EQ(thing->AddRef(), 2);
    EXPECT_EQ(thing->Release(), 1);
    EXPECT_EQ(CThing::live, 1);
    EXPECT_EQ(thing->Release(), 0);
    EXPECT_EQ(CThing::live, 0);

    // Through the interface pointer type as well.
    CThing* base = nullptr;
    ASSERT_EQ(Thing::CreateInstance(&base), 0);
    ZEL::ISmartObject* object = base;
    EXPECT_EQ(object->Release(), 0); // deleted through the interface
    EXPECT_EQ(Thing::CreateInstance(static_cast<CThing**>(nullptr)), 1);
}

TEST_F(SmartObjectTest, SmartPointersHoldOneReferenceEach)
{
    Thing* thing = NewThing(1);
    {
        CSmartPtr<IThing> first(thing);
        EXPECT_EQ(CountOf(thing), 2);
        CSmartPtr<IThing> copy(first);
        CSmartPtr<IThing> assigned;
        assigned = first;
        EXPECT_EQ(CountOf(thing), 4);
        CSmartPtr<IThing> moved(std::move(copy));
        EXPECT_EQ(copy.Get(), nullptr);
        EXPECT_EQ(CountOf(thing), 4);
        EXPECT_EQ(moved->Id(), 1);
        EXPECT_EQ(static_cast<IThing*>(moved), thing);
        assigned = nullptr;
        EXPECT_EQ(CountOf(thing), 3);
    }
    EXPECT_EQ(CountOf(thing), 1);
    EXPECT_EQ(thing->Release(), 0);
}

// Assigning must take the new reference before dropping the old one.
TEST_F(SmartObjectTest, AssignmentIsSafeWhenTheOldObjectKeepsTheNewOneAlive)
{
    CSmartPtr<IThing> pointer;
    {
        Thing* parent = NewThing(1);
        Thing* child = NewThing(2);
        parent->child = child;
        child->Release();
        pointer = parent;
        parent->Release(); // pointer holds the only reference to parent
    }
    ASSERT_EQ(CThing::live, 2);
    pointer = static_cast<CThing*>(pointer.Get())->child.Get(); // the parent goes, the child must stay
    EXPECT_EQ(CThing::live, 1);
    EXPECT_EQ(pointer->Id(), 2);

    CSmartPtr<IThing>& same = pointer;
    pointer = same; // self-assignment with the only reference
    pointer = pointer.Get();
    EXPECT_EQ(CThing::live, 1);
    EXPECT_EQ(CountOf(pointer), 1);
    pointer = std::move(same);
    EXPECT_EQ(pointer->Id(), 2);
    pointer.Release();
    EXPECT_EQ(pointer.Get(), nullptr);
}

TEST_F(SmartObjectTest, AddressOfReleasesTheOldObjectAndTakesOverTheOutputReference)
{
    CSmartPtr<CThing> pointer(NewThing(1));
    pointer->Release(); // pointer alone now
    ASSERT_EQ(Thing::CreateInstance(&pointer), 0);
    EXPECT_EQ(CThing::live, 1) << "the first object must be released";
    EXPECT_EQ(CountOf(pointer), 1) << "the creation reference is the pointer's own";

    CThing* detached = pointer.Detach();
    EXPECT_EQ(pointer.Get(), nullptr);
    EXPECT_EQ(CountOf(detached), 1);
    CSmartPtr<CThing> other;
    other.Attach(detached); // takes the reference over
    EXPECT_EQ(CountOf(other), 1);
    other.Attach(nullptr);
    EXPECT_EQ(CThing::live, 0);
}

TEST_F(SmartObjectTest, CountsStayRightWhenManyThreadsCopyAndReleaseTheSamePointer)
{
    CSmartPtr<IThing> shared(NewThing(1));
    shared->Release();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                CSmartPtr<IThing> copy(shared);
                CSmartPtr<IThing> another;
                another = copy;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(CThing::live, 1);
    EXPECT_EQ(CountOf(shared), 1);
}

TEST_F(SmartObjectTest, MapValuesKeepTheirObjectsAliveUntilRemoved)
{
    {
        CMapToSmartPtr<uint32_t, IThing> map;
        for (uint32_t key = 0; key < 30; ++key) {
            CSmartPtr<IThing> thing(NewThing(int(key)));
            thing->Release(); // the smart pointer's reference only
            map.SetAt(key, thing);
        }
        EXPECT_EQ(CThing::live, 30);

        CSmartPtr<IThing> found;
        ASSERT_TRUE(map.Lookup(7, found));
        EXPECT_EQ(found->Id(), 7);
        EXPECT_EQ(CountOf(found), 2);

        EXPECT_TRUE(map.RemoveKey(7));
        EXPECT_EQ(CountOf(found), 1);
        found = nullptr;
        EXPECT_EQ(CThing::live, 29);

        map.SetAt(8, NewThing(80)); // replacing releases the old value
        EXPECT_EQ(CThing::live, 29);
        ASSERT_TRUE(map.Lookup(8, found));
        EXPECT_EQ(CountOf(found), 3); // creation, map, found
        found->Release();
        found = nullptr;

        for (uint32_t key = 0; key < 10; ++key)
            map.RemoveKey(key);
        EXPECT_EQ(CThing::live, 20);
        map.RemoveAll();
        EXPECT_EQ(CThing::live, 0);

        for (uint32_t key = 0; key < 5; ++key) {
            CSmartPtr<IThing> thing(NewThing(int(key)));
            thing->Release();
            map.SetAt(key, thing);
        }
        EXPECT_EQ(CThing::live, 5);
    }
    // The map's destruction released the rest (checked in TearDown).
}
