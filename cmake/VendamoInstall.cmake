# What `cmake --install` puts under the prefix. Component "sdk" (the default): the three libraries,
# their public headers, the CMake package and the pkg-config files. Component "cli": vendamo-cli, only
# when asked for (`--component cli`), as it carries every emulator.
include(CMakePackageConfigHelpers)

# The libraries find each other beside themselves, and the CLI finds them from bin/, wherever the
# prefix is: a host needs no LD_LIBRARY_PATH, and a library's own RUNPATH is the only one its
# dependencies are looked up in.
file(RELATIVE_PATH bin_to_lib /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
set_target_properties(vplatform draviton vendamo PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS vplatform draviton vendamo EXPORT VendamoTargets COMPONENT sdk
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vendamo-cli)
    set_target_properties(vendamo-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    install(TARGETS vendamo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli EXCLUDE_FROM_ALL)
endif()

# The public API, declared once: the headers a host app includes, and those they include in turn (each
# compiles on its own from the installed tree; CheckInstalledPackage.cmake holds that). What they declare
# is exported; every other header is internal and stays in the source tree.
set(VENDAMO_PUBLIC_HEADERS
    # the platform types the public API exposes; the main queue, paths, log, device information and
    # notification queues a host pumps and sets; the accessory, Bluetooth LE and audio-jack backends
    # it picks and attaches devices through
    platform/accessory/accessory.h
    platform/accessory/accessory_link.h
    platform/accessory/accessory_manager.h
    platform/accessory/accessory_protocols.h
    platform/accessory/external_accessory.h
    platform/audio/audio_hardware.h
    platform/audio/audio_route.h
    platform/audio/audio_session.h
    platform/audio/emulated_jack.h
    platform/audio/jack_backend.h
    platform/audio/wav_file.h
    platform/ble/ble_types.h
    platform/ble/bluez_radio.h
    platform/ble/central_manager.h
    platform/ble/peripheral.h
    platform/ble/radio_backend.h
    platform/ble/uuid.h
    platform/core/bytes.h
    platform/core/decimal.h
    platform/core/error.h
    platform/core/executor.h
    platform/core/log.h
    platform/core/notification_center.h
    platform/core/result.h
    platform/core/value.h
    platform/core/vplatform_export.h
    platform/crypto/crypto.h
    platform/crypto/result.h
    platform/js/js_engine.h
    platform/net/http_client.h
    platform/net/http_cookie_store.h
    platform/net/http_error.h
    platform/net/http_message.h
    platform/runtime/clock.h
    platform/runtime/main_queue.h
    platform/runtime/run_loop.h
    platform/runtime/task_handle.h
    platform/runtime/timer.h
    platform/services/composer.h
    platform/services/location_manager.h
    platform/store/device_info.h
    platform/store/paths.h
    platform/xml/xml_event_parser.h
    # the card-reader framework: the Draviton transaction API and what its headers include, and the
    # Kespa readers' firmware constants
    draviton/common/decimal_number.h
    draviton/common/dvt_amount.h
    draviton/common/dvt_card_brand.h
    draviton/common/dvt_card_reader_info.h
    draviton/common/dvt_credentials.h
    draviton/common/dvt_enabled_readers_source.h
    draviton/common/dvt_error.h
    draviton/common/dvt_event_result.h
    draviton/common/dvt_reader_enums.h
    draviton/common/dvt_transaction_enums.h
    draviton/core/dvt_card_component.h
    draviton/core/dvt_card_glyph.h
    draviton/core/dvt_card_info.h
    draviton/core/dvt_factory.h
    draviton/core/dvt_historical_transaction.h
    draviton/core/dvt_keyed_entry_view.h
    draviton/core/dvt_message.h
    draviton/core/dvt_network_interface.h
    draviton/core/dvt_server_settings.h
    draviton/core/dvt_server_transaction.h
    draviton/core/dvt_transaction_parameters.h
    draviton/core/dvt_transaction_state.h
    draviton/core/dvt_transaction_state_manager.h
    draviton/core/dvt_transaction_state_requirement.h
    draviton/reader/dvt_available_card_input_method_manager.h
    draviton/reader/dvt_base_card_reader.h
    draviton/reader/dvt_bluetooth_scanner.h
    draviton/reader/dvt_card_reader_communicator.h
    draviton/reader/dvt_card_reader_driver_factory.h
    draviton/reader/dvt_reader_gatekeeper.h
    draviton/reader/dvt_reader_state_manager.h
    draviton/reader/dvt_reader_utilities.h
    draviton/transaction/dvt_transaction.h
    kespa/channel/kespa_channel_settings.h
    kespa/controller/engine/kespa_controller_settings.h
    # the payment framework: the facade, its JavaScript bridge and the settings of its drivers and
    # their gateways
    corvanta/common/corvanta_middleware_settings.h
    corvanta/uesoap/pavora_gateway_settings.h
    facade/call_one_protocol.h
    facade/https_control.h
    facade/log_file_settings.h
    facade/maker_server_settings.h
    facade/vendamo.h
    facade/vendamo_delegate.h
    facade/vendamo_errors.h
    facade/vendamo_ios_bridge.h
    facade/vuredudu_driver_settings.h
    tillora/services/tms/terminal_management_settings.h
    tillora/vureduduxml/vure_dudu_gateway_settings.h
    # the Tillora public API: Tillora, its delegate protocols and the value types they hand over
    tillora/codec/cex_icc_tag.h
    tillora/config/currency.h
    tillora/config/currency_impl.h
    tillora/config/optional_text.h
    tillora/config/p2pe_device_configuration_file.h
    tillora/config/store_services.h
    tillora/config/tillora_errors.h
    tillora/common/delegate_callback.h
    tillora/engine/tillora.h
    tillora/engine/tillora_delegates.h
    tillora/common/transaction_details.h
    tillora/common/transaction_result.h
    tillora/pinpad/pin_pad.h
    tillora/pinpad/pin_pad_check_settings.h
    tillora/pinpad/signature.h
    tillora/services/receipts/additional_receipt_data.h
    tillora/services/receipts/receipt_constants.h
    tillora/services/receipts/receipt_data.h
    # export macros and version symbols of the two libraries
    libinfo/draviton_export.h
    libinfo/draviton_version.h
    libinfo/vendamo_export.h
    libinfo/vendamo_version.h
)
foreach(header IN LISTS VENDAMO_PUBLIC_HEADERS)
    cmake_path(GET header PARENT_PATH dir)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendamo/${dir}
        COMPONENT sdk)
endforeach()

install(EXPORT VendamoTargets NAMESPACE Vendamo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo
    COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VendamoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VendamoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VendamoConfig.cmake ${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo COMPONENT sdk)

# The pkg-config files take their prefix from where they lie (${pcfiledir}), so that they hold in any
# prefix the package is installed into, not only the one configured.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix /root/${pc_dir} /root)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(VENDAMO_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
foreach(lib vplatform draviton vendamo)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${PROJECT_BINARY_DIR}/${lib}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${lib}.pc DESTINATION ${pc_dir} COMPONENT sdk)
endforeach()
