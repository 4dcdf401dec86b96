# Freezing, warnings, the lock panel, display healing, web content.
target_sources(tavrind_core PRIVATE
  src/runtime_lock.cpp
  src/web_content.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_webpolicy tavrin_content tavrin_crypto)
