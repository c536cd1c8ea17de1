/*
 * Checks the lifetime of the kernel object: the first qor::Kernel call creates it, later calls
 * share it, and qor::Terminate ends it so that the next call makes a new one. The fixture
 * terminates before and after each test, so no singleton passes from one test to the next. A small
 * singleton whose constructor can be told to fail shows what registration and termination do when
 * creation throws.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/KernelImpl.h"
#include "qor/Qor.h"

namespace {

class KernelLifecycle : public testing::Test {
protected:
    void SetUp() override { qor::Terminate(); }
    void TearDown() override { qor::Terminate(); }
};

TEST_F(KernelLifecycle, OneKernelUntilTerminateThenANewOne)
{
    qor::Terminate(); // without a kernel: nothing happens
    qor::IKernel* first = qor::Kernel();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qor::Kernel(), first);
    const auto frame = first->CreateFrame();
    const auto stack = first->CreateImageStack();
    qor::Terminate();
    qor::Terminate();
    // Objects made before Terminate live on with their holders.
    EXPECT_EQ(frame->GetWidth(), 0u);
    EXPECT_EQ(stack->Size(), 0u);
    qor::IKernel* second = qor::Kernel();
    ASSERT_NE(second, nullptr);
    // The new kernel is tested by using it. Its address is not compared with `first`, since freed
    // memory may be handed out again.
    EXPECT_NE(second->CreateSensorSettings(), nullptr);
}

TEST_F(KernelLifecycle, ConcurrentFirstCallsCreateOneKernel)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed. The values are read after the joins.
    std::vector<qor::IKernel*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = qor::Kernel(); });
    for (auto& thread : threads)
        thread.join();
    for (qor::IKernel* kernel : seen)
        EXPECT_EQ(kernel, seen[0]);
}

TEST_F(KernelLifecycle, FactoryMakesEmptyObjects)
{
    qor::IKernel& kernel = *qor::Kernel();
    const auto cloud = kernel.CreatePointCloud();
    EXPECT_EQ(cloud->GetWidth(), 0u);
    EXPECT_EQ(cloud->GetHeight(), 0u);
    EXPECT_EQ(cloud->GetTexture(), nullptr);
    EXPECT_EQ(kernel.CreateImageStack()->Size(), 0u);
    const auto frame = kernel.CreateFrame();
    EXPECT_EQ(frame->GetWidth() * frame->GetHeight(), 0u);
    // New settings are not blank: they already answer with defaults.
    EXPECT_EQ(kernel.CreateSensorSettings()->Get("Processing:ResizeFactor"), "1");
    EXPECT_NE(kernel.CreatePointCloudProcessor(), nullptr);
    EXPECT_NE(kernel.CreateAverageImageStackMaker(), nullptr);
    // Each call makes a new object.
    EXPECT_NE(kernel.CreateFrame(), frame);
}

// A singleton whose construction fails while told to.
std::atomic<int> flakyFailures{0};
std::atomic<int> flakyAlive{0};
class Flaky : public qor::singleton<Flaky, 5> {
public:
    explicit Flaky(restrictor)
    {
        if (flakyFailures > 0) {
            --flakyFailures;
            throw std::runtime_error("cannot create");
        }
        // Counted after the possible throw. A constructor that throws is not followed by the
        // destructor, so a failed creation leaves the count at 0.
        ++flakyAlive;
    }
    ~Flaky() { --flakyAlive; }
};

TEST_F(KernelLifecycle, FailedCreationRegistersNothingAndTheNextCallTriesAgain)
{
    // One failure: the first instance() call uses it up, going from 1 to 0, and throws; the call
    // after the termination then succeeds.
    flakyFailures = 1;
    EXPECT_THROW(Flaky::instance(), std::runtime_error);
    EXPECT_EQ(flakyAlive, 0);
    qor::Terminate(); // nothing registered: nothing destroyed
    Flaky* flaky = Flaky::instance();
    EXPECT_EQ(Flaky::instance(), flaky);
    EXPECT_EQ(flakyAlive, 1);
    qor::Kernel();
    // Terminate destroys every registered singleton, each once.
    qor::Terminate();
    // A second destruction would take the count to -1, which the check below would catch.
    qor::Terminate();
    EXPECT_EQ(flakyAlive, 0);
}

} // namespace
