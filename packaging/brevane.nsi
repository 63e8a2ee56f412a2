; Installer of Brevane Dovetrak: the dialer, the check tool, the library and the sample resource module.
; Built by cmake/package.cmake: makensis -DARCH=x86|x64 -DVERSION=a.b.c -DSTAGE=<folder> -DOUTFILE=<exe>
;   [-DICON=<app.ico>]. Silent: setup.exe /S; uninstall.exe /S [/REMOVESETTINGS].

!ifndef ARCH | VERSION | STAGE | OUTFILE
  !error "ARCH, VERSION, STAGE and OUTFILE must be defined"
!endif

!if "${ARCH}" == "x64"
  Target amd64-unicode
  !define BV_PROGRAM_FILES "$PROGRAMFILES64"
!else if "${ARCH}" == "x86"
  Target x86-unicode
  !define BV_PROGRAM_FILES "$PROGRAMFILES"
!else
  !error "ARCH is x86 or x64"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define BV_PRODUCT "Brevane Dovetrak"
!define BV_PUBLISHER "Brevane"
!define BV_UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${BV_PRODUCT}"
; The member's own settings, written by the library; kept on uninstall unless asked otherwise.
!define BV_SETTINGS_KEY "Software\Brevane"
!define BV_MENU "$SMPROGRAMS\${BV_PRODUCT}"

Name "${BV_PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "${BV_PROGRAM_FILES}\Brevane"
; An install over an earlier one goes where that one went.
InstallDirRegKey HKLM "${BV_UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
!ifdef ICON
  Icon "${ICON}"
  UninstallIcon "${ICON}"
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${BV_PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${BV_PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${BV_PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${BV_PUBLISHER}"

Page directory
Page instfiles

PageEx un.components
  ComponentText "${BV_PRODUCT} is removed from this computer. Your own settings (host, member ID, access \
number, dock position and a remembered password) stay for a later install unless you tick them here." \
"" "Remove:"
PageExEnd
UninstPage instfiles

Section "${BV_PRODUCT}" sec_program
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}/bvdial.exe"
  File "${STAGE}/bvcheck.exe"
  File "${STAGE}/bvproto.dll"
  File "${STAGE}/bvres.dll"
  File "${STAGE}/README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Start menu for every user; the check tool runs in a console that stays open.
  SetShellVarContext all
  CreateDirectory "${BV_MENU}"
  CreateShortCut "${BV_MENU}\${BV_PRODUCT}.lnk" "$INSTDIR\bvdial.exe" "" "$INSTDIR\bvres.dll" 0
  CreateShortCut "${BV_MENU}\Brevane Check Tool.lnk" "$SYSDIR\cmd.exe" '/k "$INSTDIR\bvcheck.exe"' \
                 "$INSTDIR\bvres.dll" 0
  CreateShortCut "${BV_MENU}\Read Me.lnk" "$INSTDIR\README.txt"

  ; The Add/Remove Programs entry.
  WriteRegStr HKLM "${BV_UNINST_KEY}" "DisplayName" "${BV_PRODUCT}"
  WriteRegStr HKLM "${BV_UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${BV_UNINST_KEY}" "Publisher" "${BV_PUBLISHER}"
  WriteRegStr HKLM "${BV_UNINST_KEY}" "DisplayIcon" "$INSTDIR\bvres.dll,0"
  WriteRegStr HKLM "${BV_UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${BV_UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${BV_UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${BV_UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${BV_UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${BV_UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; Exactly what the installer wrote, nothing else: the folder goes only when it is empty.
Section "un.${BV_PRODUCT}" sec_un_program
  SectionIn RO
  Delete "$INSTDIR\bvdial.exe"
  Delete "$INSTDIR\bvcheck.exe"
  Delete "$INSTDIR\bvproto.dll"
  Delete "$INSTDIR\bvres.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "${BV_MENU}\${BV_PRODUCT}.lnk"
  Delete "${BV_MENU}\Brevane Check Tool.lnk"
  Delete "${BV_MENU}\Read Me.lnk"
  RMDir "${BV_MENU}"

  DeleteRegKey HKLM "${BV_UNINST_KEY}"
SectionEnd

Section /o "un.Remove my settings" sec_un_settings
  DeleteRegKey HKCU "${BV_SETTINGS_KEY}"
SectionEnd

; A silent uninstall keeps the settings; /REMOVESETTINGS ticks the box without the page.
Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${sec_un_settings}
  ${EndIf}
FunctionEnd
