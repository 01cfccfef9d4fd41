# SPDX-License-Identifier: MIT OR Apache-2.0
target_link_libraries(${name} PRIVATE quenbar_telephony)
