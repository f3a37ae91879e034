/*
 * Checks that an empty update still makes its node count as one.
 */
#include "diff.hpp"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { vorel::NodeGraphDiff d; vorel::NodeId a{}; d.add_or_update_node(a, {}); EXPECT_EQ(d.num_nodes(), 1u); }
