// vantor_node: one driver and adapter per configured lidar, the optional fusion, spinning on
// the main thread until SIGINT or a shutdown request from roscpp.
#include <signal.h>
#include <stdio.h>

#include <memory>

#include <ros/ros.h>

#include "quor_lidar_api.h"
#include "ros1_driver_adapter.h"

// Only asks roscpp to shut down (safe in a signal handler); ros::spin() then returns. The
// drivers are asked too, so that a lidar being set up (start-up or reconnect) that does not
// answer its queries gives up at its next step instead of running through all of them.
void shutdown_callback(int) {
  vantor::DriverLidar::request_shutdown_s();
  ros::requestShutdown();
}

int main(int argc, char** argv) {
  ros::init(argc, argv, "vantor", ros::init_options::NoSigintHandler);
  signal(SIGINT, shutdown_callback);
  // A supervisor (or a script that started the node in the background) stops it with
  // SIGTERM; the same orderly shutdown.
  signal(SIGTERM, shutdown_callback);

  std::shared_ptr<ROSNode> node = std::make_shared<ROSNode>();
  int status = node->init();
  if (status == 0) {
    for (int32_t i = 0; i < node->lidar_num_; ++i) node->adapters_[i]->driver().start_lidar();
    ros::spin();
  }
  ROSNode::closeConsoleBridge();
  node.reset();
  // Every record still queued reaches the bridge before it is detached.
  quor_lidar_log_callback(nullptr, nullptr);
  if (status != 0) fprintf(stderr, "vantor_node: start-up failed\n");
  return status;
}
