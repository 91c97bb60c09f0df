; The Windows installer of Tarvi (NSIS 3, 64-bit Unicode). Built by
; scripts/package-windows.sh, which passes:
;   /DVERSION=<x.y.z>   the version of project() in CMakeLists.txt
;   /DSTAGE=<folder>    tarvi.exe, README.md, LICENSE and examples\
;   /DEXAMPLES_NSH=<file> the uninstaller's Delete lines for examples\
;   /DOUTFILE=<file>    the installer to write
;   /DICON=<file>       the installer's and the uninstaller's icon (optional)
; A per-user install: no administrator rights, the program in
; %LOCALAPPDATA%\Programs\Tarvi, its Start-menu entry and its Add/Remove
; Programs entry under HKCU. /S installs silently; /D=<folder> (last on
; the command line) picks another folder.
; 64-bit, as tarvi.exe is: a 32-bit Windows is told at once that it cannot run it.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef EXAMPLES_NSH
  !error "EXAMPLES_NSH is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tarvi-${VERSION}-setup.exe"
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvi"
; Beside tarvi.exe: tells the program it is installed, so that its settings
; and logs go to %APPDATA%\Tarvi, where an uninstall or an update leaves them.
!define INSTALLED_MARK "tarvi.installed"

Name "Tarvi ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tarvi"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Tarvi ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Tarvi"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Tarvi ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "GPL-3.0-or-later"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarvi.exe"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext current
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Tarvi" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\tarvi.exe"
  File "${STAGE}\README.md"
  File "${STAGE}\LICENSE"
  FileOpen $0 "$INSTDIR\${INSTALLED_MARK}" w
  FileWrite $0 "Installed by the Tarvi ${VERSION} setup. Settings and logs: %APPDATA%\Tarvi$\r$\n"
  FileClose $0
  SetOutPath "$INSTDIR\examples"
  File /r "${STAGE}\examples\*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tarvi.lnk" "$INSTDIR\tarvi.exe" "" "$INSTDIR\tarvi.exe" 0 \
    SW_SHOWNORMAL "" "Serial port debugging terminal"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Tarvi"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Tarvi developers"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tarvi.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

; Removes what the setup put in place, file by file: the user's settings
; and logs (in %APPDATA%\Tarvi) and anything else the user left in the
; folder stay.
Section "Uninstall"
  Delete "$SMPROGRAMS\Tarvi.lnk"
  Delete "$INSTDIR\tarvi.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE"
  Delete "$INSTDIR\${INSTALLED_MARK}"
  !include "${EXAMPLES_NSH}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
